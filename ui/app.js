// The main page: wires the library, the editor, the recording flow and delivery together.
import './preview.js';
import * as delivery from './delivery.js';
import * as editor from './editor.js';
import * as library from './library.js';
import * as recording from './recording.js';
import * as model from './state.js';

library.wireLibrary();
editor.wireChrome();
editor.wireEditor();
editor.paint();
library.loadRecentProjects();
model.resetEdits();
editor.updateUndoButtons();
recording.wireRecording();
delivery.wireDelivery();

// The page's modules by name, for the automation that drives this page in the tests.
window.morvixPage = Object.freeze({ model, editor, library, recording, delivery });

// Start-up over a data folder that holds a take an earlier run left unfinished.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { makeDataDir, removeDataDir } from '../lib/app.mjs';
import { fixtureTake } from '../lib/fixtures.mjs';
import { withApp } from '../lib/suite.mjs';

// What listing and opening a take write into its folder: the length the library keeps for a take
// from before lengths were kept, the preview, and the file it is made in.
const OPENED_FILES = /^(capture\.length\.json|preview\.mp4|\.preview-\d+-\d+\.partial\.mp4)$/;

test('the page gets recovery-done {count 1} and the take is whole again', async () => {
  const dataDir = makeDataDir();
  const rec = fixtureTake(dataDir, { interrupted: true });
  const finished = fixtureTake(dataDir, {});
  const folder = path.dirname(rec);
  try {
    await withApp({ dataDir, events: ['recovery-done'] }, async (app) => {
      assert.deepEqual(await app.waitEvent('recovery-done'), { count: 1 });
      // The page opens the take it lists first and makes its preview beside it; besides that the
      // folder holds the rebuilt capture and its events, and nothing of the interrupted recording.
      const own = fs.readdirSync(folder).filter((f) => !OPENED_FILES.test(f));
      assert.deepEqual(own.sort(), ['capture.events.json', 'capture.mp4']);
      const listed = await app.invoke('list_projects');
      assert.deepEqual(listed.value.map((e) => e.path).sort(), [path.join(folder, 'capture.mp4'), finished].sort());
      // Sent once: nothing more arrives while the page keeps running.
      await app.nextFrames(10);
      assert.equal((await app.events('recovery-done')).length, 1);
    });
  } finally {
    removeDataDir(dataDir);
  }
});

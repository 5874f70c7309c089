// The editor's model: the open take, its slices on the output time line with their undo history,
// the playhead, and the pure maps between output and source time. Touches no page, so node
// imports it as it is.

// Without an open take there is nothing on the time line.
export const NO_TAKE_DURATION = 0;
export const CAM_LAYOUTS = ['none', 'overlay', 'split', 'full'];
export const UNDO_LIMIT = 80;

export function defaultLook() {
  return { padding: 0.03, radius: 16, shadow: null };
}

// The look as the commands take it: the shadow only once the slider has set it.
export function lookPayload(look) {
  const out = { padding: look.padding, radius: look.radius };
  if (look.shadow !== null && look.shadow !== undefined) out.shadow = look.shadow;
  return out;
}

export const state = {
  current: null, // {path, name}; path null for a card without a take
  previewReady: false,
  duration: NO_TAKE_DURATION,
  edits: [], // [{start, end, speed}] in source seconds
  selSeg: -1,
  undoStack: [],
  redoStack: [],
  playhead: 0, // output seconds
  playing: false,
  subCues: [],
  camLayout: 'none',
  // The take's padding (share of the canvas width), corner radius (canvas px) and shadow (the
  // slider's 0..1, null until it is moved): kept with the take and sent with its exports.
  look: defaultLook(),
  previewMuted: true,
  fitMode: true,
  // Every open gets a number; an answer for an older number is dropped. `loadedPath` names the
  // take whose slices `edits` holds, and nothing is saved unless that take is the open one.
  openSeq: 0,
  loadedPath: null,
  subSeq: 0,
};

// ---------- time maps ----------
export function sliceLen(s) {
  return (s.end - s.start) / s.speed;
}

export function outDur(sl = state.edits) {
  let total = 0;
  for (const s of sl) total += sliceLen(s);
  return total;
}

export function outToSrc(time, sl = state.edits) {
  if (!sl.length) return { src: time, speed: 1 };
  let acc = 0;
  for (let i = 0; i < sl.length; i++) {
    const s = sl[i];
    const len = sliceLen(s);
    if (acc + len > time || i === sl.length - 1) {
      const local = Math.min(Math.max(time - acc, 0), len);
      return { src: s.start + local * s.speed, speed: s.speed };
    }
    acc += len;
  }
  return { src: time, speed: 1 };
}

// The slice output time `time` falls in, as outToSrc picks it: {i, slice, out0 (its output
// start)}, or null without slices.
export function sliceAtOut(time, sl = state.edits) {
  let acc = 0;
  for (let i = 0; i < sl.length; i++) {
    const len = sliceLen(sl[i]);
    if (acc + len > time || i === sl.length - 1) return { i, slice: sl[i], out0: acc };
    acc += len;
  }
  return null;
}

export function srcToOut(src, sl = state.edits) {
  let acc = 0;
  for (const s of sl) {
    if (src <= s.start) return acc;
    if (src < s.end) return acc + (src - s.start) / s.speed;
    acc += sliceLen(s);
  }
  return acc;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// Rounds to tenths before splitting off the minutes, so 59.97 reads 01:00.0 and not 00:60.0.
export function fmt(sec) {
  const tenths = Math.round(Math.max(0, Number(sec) || 0) * 10);
  const min = Math.floor(tenths / 600);
  const rest = tenths - min * 600;
  return pad2(min) + ':' + (rest / 10).toFixed(1).padStart(4, '0');
}

export function outCueAt(time, cues = state.subCues, sl = state.edits) {
  for (const c of cues) {
    const s = srcToOut(c.start, sl);
    const e = srcToOut(c.end, sl);
    if (e - s > 0.05 && s - 0.02 <= time && time < e) return c;
  }
  return null;
}

// Labels for a ruler of n marks over d seconds, whole seconds rounded before the minute split.
export function layoutRuler(d, n = 5) {
  const labels = [];
  for (let i = 0; i < n; i++) {
    const secs = Math.round(n > 1 ? (d * i) / (n - 1) : 0);
    labels.push(Math.floor(secs / 60) + ':' + pad2(secs % 60));
  }
  return labels;
}

// The export's own normal form: each slice clamped to [0, duration], those under a millisecond
// dropped, speeds held to [0.25, 4], ordered by start (stable; overlaps play twice). Never empty:
// with no usable slice the whole take plays at normal speed.
export function normalizeSlices(sl, duration) {
  const out = [];
  for (const s of sl) {
    const start = Math.max(s.start, 0);
    const end = Math.min(s.end, duration);
    if (!(end - start >= 0.001)) continue;
    out.push({ start, end, speed: Math.min(Math.max(s.speed, 0.25), 4) });
  }
  if (!out.length) return [{ start: 0, end: duration, speed: 1 }];
  return out.sort((a, b) => a.start - b.start);
}

// The slices as the core stores and exports them.
export function plainSlices(sl) {
  return sl.map((s) => ({ start: s.start, end: s.end, speed: s.speed }));
}

// Null when nothing was cut: no slices, or the one untouched slice of the whole take.
export function buildSlicesPayload(sl = state.edits, duration = state.duration) {
  if (!sl.length) return null;
  if (sl.length === 1) {
    const s = sl[0];
    if (s.speed === 1 && s.start <= 0.01 && s.end >= duration - 0.01) return null;
  }
  return plainSlices(sl);
}

// ---------- slices and their undo history ----------
export function resetEdits() {
  state.edits = state.duration > 0.2 ? [{ start: 0, end: state.duration, speed: 1 }] : [];
  state.selSeg = -1;
  state.undoStack = [];
  state.redoStack = [];
}

function pushSnapshot(stack) {
  stack.push(JSON.stringify(state.edits));
  if (stack.length > UNDO_LIMIT) stack.shift();
}

export function pushUndo() {
  pushSnapshot(state.undoStack);
  state.redoStack = [];
}

// Undo and redo are mirror images: the current slices go onto one stack, the other's top
// returns. False when there was nothing to restore.
function restoreSnapshot(from, to) {
  if (!from.length) return false;
  pushSnapshot(to);
  state.edits = JSON.parse(from.pop());
  state.selSeg = -1;
  return true;
}

export function undo() {
  return restoreSnapshot(state.undoStack, state.redoStack);
}

export function redo() {
  return restoreSnapshot(state.redoStack, state.undoStack);
}

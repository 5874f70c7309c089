// The editor: opening a take, slices on the output time line (split, delete, speed, undo, save),
// the timeline, playback, subtitles, editor keys, and the stage, inspector and window chrome.
import { CMD, hasShell, invoke, preview } from './bridge.js';
import { fittedRect, subtitleStyle } from './preview_math.js';
import { $, clamp, el, errText, isTextEntry, markOn, overlayShown, pct, toast } from './dom.js';
import {
  CAM_LAYOUTS,
  NO_TAKE_DURATION,
  defaultLook,
  fmt,
  layoutRuler,
  lookPayload,
  outCueAt,
  outDur,
  outToSrc,
  plainSlices,
  pushUndo,
  redo,
  resetEdits,
  sliceAtOut,
  sliceLen,
  state,
  undo,
} from './state.js';

let rafId = 0;
let lastFrame = null;

// ---------- opening a take ----------
const STAGE_NOTE = {
  none: ['还没有打开录制', '在左边选一条录制，或按 Ctrl+Shift+R 录一条新的'],
  failed: ['这条录制打不开', '在左边换一条，或按 Ctrl+Shift+R 录一条新的'],
  opening: ['正在打开录制…', ''],
};
// After this long an open shows its progress line with the time it has taken.
export const OPENING_LINE_MS = 600;
const openingSub = (ms) => '已用 ' + Math.floor(ms / 1000) + ' 秒';
// The open that last left the stage without a picture, and why.
const noTake = { seq: -1, why: 'none' };
let openingTimer = 0;

function stopOpeningLine() {
  clearInterval(openingTimer);
  openingTimer = 0;
  $('stageNote').classList.remove('opening');
}

// The stage without a picture: the frame says what is missing, nothing stands in for a take.
function showNoTake(why) {
  const [title, sub] = STAGE_NOTE[why];
  const note = $('stageNote');
  note.querySelector('.stage-note-title').textContent = title;
  note.querySelector('.stage-note-sub').textContent = sub;
  note.hidden = false;
  $('previewImg').hidden = true;
  $('cursorDot').hidden = true;
  $('glcanvas').hidden = true;
  if (why !== 'opening') stopOpeningLine();
}

// While a take opens the stage says so, and past a moment a moving line and the time taken show
// that it still does.
function showOpening() {
  showNoTake('opening');
  stopOpeningLine();
  const note = $('stageNote');
  const t0 = performance.now();
  const sub = note.querySelector('.stage-note-sub');
  openingTimer = setInterval(() => {
    const ms = performance.now() - t0;
    if (ms < OPENING_LINE_MS) return;
    note.classList.add('opening');
    sub.textContent = openingSub(ms);
  }, 200);
}

// The controls that act on the open take; off while none is loaded, so none can reach a take
// other than the one named above the stage. The export buttons stay on (the pop-over's choices
// are the user's to make meanwhile) and refuse with a note until the take is loaded.
const TAKE_CONTROLS = ['btnSplit'];

export function takeBlocked() {
  return !!state.current && !!state.current.path && !takeIsOpen();
}

// What a command on the open take says while it is blocked: the named take still opens, or it
// failed to open and there is nothing loaded to act on.
export function blockedNote() {
  return noTake.seq === state.openSeq && noTake.why === 'failed' ? NOTHING_LOADED : STILL_OPENING;
}

export function markTakeControls() {
  const blocked = takeBlocked();
  for (const id of TAKE_CONTROLS) {
    const b = $(id);
    if (b) b.disabled = blocked;
  }
  for (const chip of document.querySelectorAll('.spd-chip')) chip.disabled = blocked;
  // Also off while a transcription or download runs (its card sets `busy`).
  const transcribe = $('dpTranscribe');
  if (transcribe) transcribe.disabled = blocked || transcribe.dataset.busy === '1';
  $('btnDelSeg').disabled = blocked || state.selSeg < 0;
  document.body.classList.toggle('take-opening', blocked);
}

// The unsaved model of no take: no slice, nothing to play.
function noTakeModel(why) {
  noTake.seq = state.openSeq;
  noTake.why = why;
  state.previewReady = false;
  if (why === 'opening') showOpening();
  else showNoTake(why);
  state.duration = NO_TAKE_DURATION;
  resetEdits();
  state.camLayout = 'none';
  markCamLayout();
  $('camRow').hidden = true;
  refreshTimelineUI();
  refreshSubtitles();
}

export async function loadEdits(path) {
  let answer;
  try {
    answer = await invoke(CMD.loadEdits, { path });
  } catch (e) {
    return null;
  }
  if (!Array.isArray(answer)) return null;
  const [slices, layout, look] = answer;
  const usable =
    Array.isArray(slices) &&
    slices.length > 0 &&
    slices.every(
      (s) =>
        s &&
        typeof s.start === 'number' &&
        typeof s.end === 'number' &&
        typeof s.speed === 'number' &&
        s.end > s.start &&
        s.speed > 0.25 &&
        s.speed < 4,
    );
  return {
    slices: usable ? plainSlices(slices) : null,
    layout: CAM_LAYOUTS.includes(layout) ? layout : null,
    look: plainLook(look),
  };
}

// A look as the core answers it, or the default look for a take that has none.
export function plainLook(look) {
  const out = defaultLook();
  if (!look || typeof look !== 'object') return out;
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  if (num(look.padding)) out.padding = look.padding;
  if (num(look.radius)) out.radius = look.radius;
  if (num(look.shadow)) out.shadow = look.shadow;
  return out;
}

// The previous take leaves the stage, the time line and every command at once: until the new one is
// loaded the stage says it is opening, and nothing acts on either take.
export async function openPreview(path) {
  const seq = ++state.openSeq;
  state.loadedPath = null;
  stopPlayback();
  const mp = preview();
  noTakeModel(!path || !mp ? 'none' : 'opening');
  if (!path || !mp) return;
  let info;
  try {
    info = await mp.load(path);
  } catch (e) {
    if (seq !== state.openSeq) {
      if (!state.previewReady) showNoTake(noTake.seq === state.openSeq ? noTake.why : 'opening');
      return;
    }
    noTakeModel('failed');
    toast('预览加载失败：' + errText(e), 5000);
    return;
  }
  if (seq !== state.openSeq) {
    // An overtaken load may still have put its canvas up over a take that has none.
    if (!state.previewReady) showNoTake(noTake.seq === state.openSeq ? noTake.why : 'opening');
    return;
  }
  const saved = hasShell() ? await loadEdits(path) : null;
  if (seq !== state.openSeq) {
    if (!state.previewReady) showNoTake(noTake.seq === state.openSeq ? noTake.why : 'opening');
    return;
  }
  stopOpeningLine();
  state.previewReady = true;
  $('stageNote').hidden = true;
  $('previewImg').hidden = true;
  $('cursorDot').hidden = true;
  $('glcanvas').hidden = false;
  state.duration = Math.max(0.2, Number(info && info.duration) || 0);
  state.camLayout = 'none';
  $('camRow').hidden = !(info && info.camera);

  if (saved && saved.layout) state.camLayout = saved.layout;
  // The load gave the preview its description's look; the take's own goes over it.
  applyLook(saved ? saved.look : defaultLook());
  if (saved && saved.slices) {
    state.edits = saved.slices;
  } else {
    resetEdits();
  }
  state.selSeg = -1;
  state.undoStack = [];
  state.redoStack = [];
  state.loadedPath = path;

  applyCamLayout(state.camLayout, false);
  state.playhead = 0;
  mp.seek(0);
  refreshTimelineUI();
  refreshSubtitles();
}

export function takeIsOpen() {
  const cur = state.current;
  return !!cur && !!cur.path && state.loadedPath === cur.path;
}

export async function refreshSubtitles() {
  const seq = ++state.subSeq;
  state.subCues = [];
  updateSubtitle();
  if (!hasShell() || !takeIsOpen()) return;
  const path = state.current.path;
  let cues = null;
  try {
    cues = await invoke(CMD.readSubtitles, { source: path });
  } catch (e) {
    cues = null;
  }
  const cur = state.current;
  if (seq !== state.subSeq || !cur || cur.path !== path || state.loadedPath !== path) return;
  state.subCues = Array.isArray(cues) ? cues : [];
  updateSubtitle();
}

// ---------- slices, undo, save ----------
// Saves go out one after another, so a quick run of edits lands in the order it was made.
let saveQueue = Promise.resolve();

function saveEdits() {
  if (!hasShell() || !takeIsOpen()) return;
  const args = {
    path: state.current.path,
    edits: plainSlices(state.edits),
    cameraLayout: state.camLayout === 'none' ? null : state.camLayout,
    look: lookPayload(state.look),
  };
  saveQueue = saveQueue.then(() => invoke(CMD.saveEdits, args)).catch((e) => console.warn('save_edits:', errText(e)));
}

function applyEdits(change) {
  pushUndo();
  change();
  saveEdits();
  refreshTimelineUI();
}

function afterRestore(restored) {
  if (!restored) return;
  saveEdits();
  refreshTimelineUI();
}

function doUndo() {
  afterRestore(undo());
}

function doRedo() {
  afterRestore(redo());
}

// What a command on the open take says while the named take is still opening.
export const STILL_OPENING = '录制还在打开，稍候再试';
const NOTHING_LOADED = '先加载一条录制';

function splitAtPlayhead() {
  if (takeBlocked()) return toast(blockedNote(), 2200);
  const edits = state.edits;
  if (!edits.length) return toast(NOTHING_LOADED, 2200);
  const src = outToSrc(state.playhead).src;
  const i = edits.findIndex((s) => s.start - 1e-6 <= src && src <= s.end + 1e-6);
  if (i < 0) return toast('播放头不在保留段上', 2200);
  const s = edits[i];
  if (src - s.start < 0.15 || s.end - src < 0.15) return toast('离段边界太近，无法分割', 2200);
  applyEdits(() => {
    edits.splice(i, 1, { start: s.start, end: src, speed: s.speed }, { start: src, end: s.end, speed: s.speed });
    state.selSeg = i;
  });
  toast('已分割', 1400);
}

function deleteSeg() {
  if (takeBlocked()) return toast(blockedNote(), 2200);
  const edits = state.edits;
  if (state.selSeg < 0 || state.selSeg >= edits.length) return toast('先在时间轴上点选一个段', 2200);
  if (edits.length <= 1) return toast('至少保留一段：先分割，再删其中一段', 2600);
  let pulledBack = false;
  applyEdits(() => {
    edits.splice(state.selSeg, 1);
    state.selSeg = -1;
    const total = outDur();
    if (state.playhead > total) {
      state.playhead = total;
      pulledBack = true;
    }
  });
  if (pulledBack) seekOut(state.playhead);
  toast('已删除（Ctrl+Z 撤销）', 2200);
}

function setSegSpeed(speed) {
  if (takeBlocked()) return toast(blockedNote(), 2200);
  const edits = state.edits;
  if (state.selSeg < 0 || state.selSeg >= edits.length) return toast('先在时间轴上点选一个段', 2200);
  const s = edits[state.selSeg];
  if (Math.abs(s.speed - speed) < 1e-9) return;
  applyEdits(() => {
    edits[state.selSeg] = { start: s.start, end: s.end, speed };
  });
  if (state.playing && state.previewReady) preview().setRate(speed);
}

// ---------- timeline ----------
function clipTitle(s, len) {
  let title = '源 ' + fmt(s.start) + '–' + fmt(s.end) + ' · 成片 ' + len.toFixed(1) + 's';
  if (s.speed !== 1) title += ' · ' + s.speed + '×';
  return title;
}

export function refreshTimelineUI() {
  const total = outDur();
  const track = $('videoTrack');
  track.replaceChildren();
  let acc = 0;
  state.edits.forEach((s, i) => {
    const len = sliceLen(s);
    const clip = el('div', {
      class: i === state.selSeg ? 'clip sel' : 'clip',
      'data-i': i,
      title: clipTitle(s, len),
    });
    clip.style.left = pct(acc, total);
    clip.style.width = pct(len, total);
    if (s.speed !== 1) clip.append(el('span', { class: 'spd-badge' }, s.speed + '×'));
    track.append(clip);
    acc += len;
  });
  $('tlHint').textContent =
    state.edits.length + ' 段 · 成片 ' + total.toFixed(1) + 's / 素材 ' + state.duration.toFixed(1) + 's';
  markTakeControls();
  const sel = state.edits[state.selSeg];
  for (const chip of document.querySelectorAll('.spd-chip')) {
    chip.classList.toggle('on', !!sel && Math.abs(Number(chip.dataset.speed) - sel.speed) < 1e-6);
  }
  $('totalTime').textContent = fmt(total);
  if (state.playhead > total) state.playhead = total;
  paint();
  relabelRuler(Math.max(total, 0.1));
  updateUndoButtons();
}

function relabelRuler(d) {
  const marks = document.querySelectorAll('.tl-ruler span');
  layoutRuler(d, marks.length).forEach((label, i) => {
    marks[i].textContent = label;
  });
}

export function updateUndoButtons() {
  $('btnUndo').disabled = state.undoStack.length === 0;
  $('btnRedo').disabled = state.redoStack.length === 0;
}

export function paint() {
  const total = outDur();
  const at = Math.min(1, state.playhead / (total || 1)) * 100 + '%';
  $('scrubFill').style.width = at;
  $('scrubHead').style.left = at;
  $('playhead').style.left = at;
  // Written only when it reads differently (a tenth of a second): each write lays the line out anew.
  const time = fmt(state.playhead);
  const cur = $('curTime');
  if (cur.textContent !== time) cur.textContent = time;
  updateSubtitle();
}

// The subtitle line is laid out as the export burns it in: font size, outline, shadow and the
// bottom margin as shares of the canvas, as its subtitle script states them, on the picture as
// shown. The sizes of the frame and the canvas come from observers, so playback reads no layout.
const boxes = { frame: null, canvas: null };
let subKey = '';

function watchBoxes() {
  const ro = new ResizeObserver((entries) => {
    for (const e of entries) {
      boxes[e.target.id === 'canvasFrame' ? 'frame' : 'canvas'] = { w: e.contentRect.width, h: e.contentRect.height };
    }
    subKey = '';
    updateSubtitle();
  });
  ro.observe($('canvasFrame'));
  ro.observe($('glcanvas'));
}

// The script's font size is the height of a line (the font's ascent and descent); CSS sizes the
// em. The burn-in sizes every font it falls back to by that font's own line height, so the
// Chinese and the Latin of one cue have different ems there: the overlay draws each run of the
// text in a span of its own, sized by its line height per em in the overlay's font.
let meter = null;
const lineRatios = new Map();
function lineRatio(run) {
  if (lineRatios.has(run)) return lineRatios.get(run);
  if (!meter) {
    meter = el('span', { 'aria-hidden': 'true' });
    meter.style.cssText =
      'position:absolute;left:-10000px;top:0;visibility:hidden;display:inline-block;white-space:pre;' +
      'line-height:normal;font-size:1000px;font-weight:700';
    meter.style.fontFamily = getComputedStyle($('subOverlay')).fontFamily;
    document.body.append(meter);
  }
  meter.textContent = run || ' ';
  // Measured large: the engine rounds a font's ascent and descent to whole pixels.
  const r = meter.getBoundingClientRect().height / 1000;
  const ratio = r > 0.5 ? r : 1.2;
  lineRatios.set(run, ratio);
  return ratio;
}

// Characters that no Latin font draws: the CJK scripts, their punctuation and the full-width forms.
const WIDE_RUN =
  /([\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303f\uff00-\uffef]+)/u;

// The cue's lines as spans, one per run of wide or other characters, with the line breaks between.
function fillRuns(box, text) {
  box.replaceChildren();
  text.split('\n').forEach((line, i) => {
    if (i > 0) box.append('\n');
    for (const run of line.split(WIDE_RUN)) if (run) box.append(el('span', {}, run));
  });
}

function layoutSubtitle(box, text, [cw, ch], area) {
  if (box.textContent !== text) fillRuns(box, text);
  const r = fittedRect(area.w, area.h, cw, ch);
  const st = subtitleStyle(cw, ch);
  const line = st.size * r.k;
  const shadow = st.shadow * r.k;
  const s = box.style;
  // Centred on the picture (the script never breaks a line), its last line's bottom the margin
  // above the picture's bottom edge.
  s.left = r.x + r.w / 2 + 'px';
  s.top = r.y + r.h - st.bottom * r.k + 'px';
  s.lineHeight = line + 'px';
  s.fontSize = line / lineRatio('Hg') + 'px';
  // The line boxes are the box's own: a fallback font's rounded metrics would move the baseline.
  for (const span of box.children) {
    span.style.fontSize = line / lineRatio(span.textContent) + 'px';
    span.style.lineHeight = '0';
  }
  s.webkitTextStrokeWidth = 2 * st.outline * r.k + 'px';
  s.textShadow = `${shadow}px ${shadow}px 0 rgba(0, 0, 0, 0.41)`;
}

function updateSubtitle() {
  const box = $('subOverlay');
  const cue = outCueAt(state.playhead);
  if (!cue) {
    box.hidden = true;
    box.textContent = '';
    subKey = '';
    return;
  }
  const text = String(cue.text == null ? '' : cue.text);
  const mp = preview();
  const size = (state.previewReady && mp && mp.canvasSize && mp.canvasSize()) || [2560, 1440];
  const frame = $('canvasFrame');
  const area =
    state.previewReady && boxes.canvas && boxes.canvas.w > 0
      ? boxes.canvas
      : boxes.frame || { w: frame.clientWidth, h: frame.clientHeight };
  const key = [text, size, area.w, area.h].join('|');
  if (key !== subKey) {
    subKey = key;
    layoutSubtitle(box, text, size, area);
  }
  box.hidden = false;
}

// ---------- playback ----------
export function seekOut(time) {
  state.playhead = clamp(time, 0, outDur());
  if (state.previewReady) {
    const m = outToSrc(state.playhead);
    preview().setRate(m.speed);
    preview().seek(m.src);
  }
  paint();
}

function startPlayback() {
  if (state.playing || state.playhead >= outDur()) return;
  state.playing = true;
  $('btnPlay').textContent = '❚❚';
  lastFrame = null;
  if (state.previewReady) {
    const at = sliceAtOut(state.playhead);
    preview().setRate(outToSrc(state.playhead).speed);
    if (at) preview().setStop(at.slice.end);
    preview().resume();
  }
  rafId = requestAnimationFrame(tick);
}

function stopPlayback() {
  state.playing = false;
  $('btnPlay').textContent = '▶';
  const mp = preview();
  if (mp && state.previewReady) {
    mp.pause();
    mp.setStop(null);
  }
  if (rafId) cancelAnimationFrame(rafId);
  rafId = 0;
}

function tick(now) {
  rafId = 0;
  if (!state.playing) return;
  const delta = lastFrame == null ? 0 : Math.max(0, (now - lastFrame) / 1000);
  lastFrame = now;
  const total = outDur();
  if (state.playhead >= total) return stopPlayback();
  state.playhead = Math.min(total, state.previewReady ? followVideo(delta) : state.playhead + delta);
  if (state.previewReady) preview().redraw(outToSrc(state.playhead).src);
  paint();
  if (state.playhead >= total) stopPlayback();
  else rafId = requestAnimationFrame(tick);
}

// The playhead while the preview plays. Inside a slice the proxy's own clock is the playhead's: on
// a busy machine the video plays slower than the wall clock, and chasing the wall clock with seeks
// loses more pictures than it wins back. At a slice's end the video is sent to the next slice;
// while it seeks the playhead waits for it.
function followVideo(delta) {
  const mp = preview();
  const at = sliceAtOut(state.playhead);
  if (!at) return state.playhead + delta;
  const { slice, out0 } = at;
  const len = sliceLen(slice);
  if (mp.seeking()) return state.playhead;
  const vt = mp.time();
  if (vt >= slice.end - 1e-3 || mp.ended()) {
    // Past this slice: on to the next one, or the end.
    const next = state.edits[at.i + 1];
    if (!next) return out0 + len;
    mp.seek(next.start);
    mp.setRate(next.speed);
    mp.setStop(next.end);
    return out0 + len;
  }
  const want = outToSrc(state.playhead);
  if (vt < slice.start - 0.05) {
    // Not in the playhead's slice (a take opened or edited under it): sent there.
    mp.seek(want.src);
    mp.setRate(want.speed);
    mp.setStop(slice.end);
    return state.playhead;
  }
  mp.setRate(slice.speed);
  mp.setStop(slice.end);
  return Math.max(state.playhead, out0 + Math.max(0, vt - slice.start) / slice.speed);
}

// Press seeks, and so does every move while the pointer is held.
function wireSeekArea(area) {
  const seekAt = (e) => {
    const r = area.getBoundingClientRect();
    seekOut(clamp((e.clientX - r.left) / (r.width || 1), 0, 1) * outDur());
  };
  area.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    stopPlayback();
    try {
      area.setPointerCapture(e.pointerId);
    } catch (err) {
      // a synthetic pointer cannot be captured; the press still seeks
    }
    seekAt(e);
  });
  area.addEventListener('pointermove', (e) => {
    if (area.hasPointerCapture && area.hasPointerCapture(e.pointerId)) seekAt(e);
  });
}

function wireTimeline() {
  const track = $('videoTrack');
  track.addEventListener('pointerdown', (e) => {
    const clip = e.target.closest('.clip');
    if (!clip || e.button !== 0) return;
    e.stopPropagation();
    const i = Number(clip.dataset.i);
    if (!(i >= 0 && i < state.edits.length)) return;
    const changed = i !== state.selSeg;
    state.selSeg = i;
    stopPlayback();
    const r = track.getBoundingClientRect();
    seekOut(clamp((e.clientX - r.left) / (r.width || 1), 0, 1) * outDur());
    if (changed) refreshTimelineUI();
  });
  wireSeekArea($('tracks'));
  wireSeekArea($('scrub'));
  $('btnSplit').addEventListener('click', splitAtPlayhead);
  $('btnDelSeg').addEventListener('click', deleteSeg);
  for (const chip of document.querySelectorAll('.spd-chip')) {
    chip.addEventListener('click', () => setSegSpeed(Number(chip.dataset.speed)));
  }
  $('btnUndo').addEventListener('click', doUndo);
  $('btnRedo').addEventListener('click', doRedo);
}

// ---------- keys ----------
// Editor keys never act while the user types (any input, editable text or an IME composition)
// or while the record setup, countdown or pill covers the editor.
function editorKeysBlocked(e) {
  if (e.isComposing || e.key === 'Process' || e.keyCode === 229) return true;
  if (isTextEntry(e.target) || isTextEntry(document.activeElement)) return true;
  return overlayShown();
}

function onEditorKey(e) {
  if (editorKeysBlocked(e)) return;
  const key = e.key;
  const mod = e.ctrlKey || e.metaKey;
  if (mod && (key === 'z' || key === 'Z')) {
    e.preventDefault();
    if (e.shiftKey) doRedo();
    else doUndo();
    return;
  }
  if (mod && (key === 'y' || key === 'Y')) {
    e.preventDefault();
    doRedo();
    return;
  }
  if (mod || e.altKey) return;
  if (key === 's' || key === 'S') {
    splitAtPlayhead();
  } else if (key === 'Delete' || key === 'Backspace') {
    e.preventDefault();
    deleteSeg();
  } else if (key === 'Escape' && document.body.classList.contains('cinema')) {
    setCinema(false);
  }
}

// ---------- stage, inspector, chrome ----------
function setCinema(on) {
  document.body.classList.toggle('cinema', on);
  $('btnPreview').textContent = on ? '退出预览' : '预览';
  if (on && state.previewReady && !state.playing) startPlayback();
}

function toggleMute() {
  state.previewMuted = !state.previewMuted;
  $('btnMute').textContent = state.previewMuted ? '🔇' : '🔊';
  const mp = preview();
  if (mp) mp.setMuted(state.previewMuted);
  toast(state.previewMuted ? '预览已静音' : '预览已开声音', 1600);
}

function toggleFit() {
  state.fitMode = !state.fitMode;
  const target = state.previewReady ? $('glcanvas') : $('previewImg');
  const frame = $('canvasFrame');
  const view = $('stageView');
  if (state.fitMode) {
    target.style.width = '';
    target.style.maxWidth = '100%';
    frame.style.width = '';
    view.scrollLeft = 0;
    view.scrollTop = 0;
  } else {
    const width = (state.previewReady ? 1600 : 1000) + 'px';
    target.style.maxWidth = 'none';
    target.style.width = width;
    // The frame holds the picture whole: sized by the stage it squashed and cut it.
    frame.style.width = width;
  }
  frame.classList.toggle('actual-size', !state.fitMode);
  view.classList.toggle('actual-size', !state.fitMode);
  $('btnFit').textContent = state.fitMode ? '适应窗口' : '100%';
}

function markCamLayout() {
  for (const b of $('camSeg').querySelectorAll('button')) {
    b.classList.toggle('on', b.dataset.layout === state.camLayout);
  }
}

function applyCamLayout(layout, save) {
  state.camLayout = CAM_LAYOUTS.includes(layout) ? layout : 'none';
  markCamLayout();
  if (state.previewReady) preview().setCamLayout(state.camLayout);
  if (save) saveEdits();
}

const RATIOS = {
  '9:16': { frame: '9 / 16', w: 1080, h: 1920 },
  '1:1': { frame: '1 / 1', w: 1440, h: 1440 },
  '16:9': { frame: '16 / 9', w: 2560, h: 1440 },
};

function setRatio(button) {
  markOn($('ratioSeg').querySelectorAll('button'), button);
  const r = RATIOS[button.dataset.ratio] || RATIOS['16:9'];
  const frame = $('canvasFrame');
  frame.style.aspectRatio = r.frame;
  frame.style.setProperty('--ar', r.frame); // the frame's height rule divides by it
  // The compositor sizes its buffer to the frame as shown.
  const mp = preview();
  if (mp) mp.setStyle({ canvas_w: r.w, canvas_h: r.h });
}

// Each slider: its value shown, the look it sets, and the slider position for a look.
const SLIDER_STYLE = {
  padding: {
    shown: (v) => v + '%',
    style: (v) => ({ padding: v / 100 }),
    of: (look) => Math.round(look.padding * 100),
  },
  radius: { shown: (v) => String(v), style: (v) => ({ radius: v }), of: (look) => Math.round(look.radius) },
  // Before the slider moves the shadow has its own strength; the slider still shows its 30.
  shadow: {
    shown: (v) => String(v),
    style: (v) => ({ shadow: v / 100 }),
    of: (look) => (look.shadow === null ? 30 : Math.round(look.shadow * 100)),
  },
};

// Sets the take's look: the sliders show it and the preview draws it.
function applyLook(look) {
  state.look = { ...look };
  for (const input of document.querySelectorAll('input[data-style]')) {
    const rule = SLIDER_STYLE[input.dataset.style];
    const v = rule.of(state.look);
    input.value = String(v);
    input.parentElement.querySelector('.val').textContent = rule.shown(v);
  }
  const mp = preview();
  if (mp && state.previewReady) mp.setStyle({ padding: look.padding, radius: look.radius, shadow: look.shadow });
}

function wireInspector() {
  for (const head of document.querySelectorAll('.group-head')) {
    head.addEventListener('click', () => {
      const group = head.closest('.group');
      const open = !group.classList.contains('on');
      group.classList.toggle('on', open);
      group.querySelector('.group-body').hidden = !open;
    });
  }
  for (const b of $('ratioSeg').querySelectorAll('button')) b.addEventListener('click', () => setRatio(b));
  for (const input of document.querySelectorAll('input[data-style]')) {
    const rule = SLIDER_STYLE[input.dataset.style];
    input.addEventListener('input', () => {
      const v = Number(input.value);
      const style = rule.style(v);
      input.parentElement.querySelector('.val').textContent = rule.shown(v);
      Object.assign(state.look, style);
      const mp = preview();
      if (mp) mp.setStyle(style);
    });
    // Kept with the take once the slider is let go: a drag is one save, not one per step.
    input.addEventListener('change', saveEdits);
  }
  for (const b of $('camSeg').querySelectorAll('button')) {
    b.addEventListener('click', () => applyCamLayout(b.dataset.layout, true));
  }
  const swatches = document.querySelectorAll('.sw');
  for (const sw of swatches) {
    sw.addEventListener('click', () => {
      markOn(swatches, sw);
      $('canvasFrame').style.background = sw.style.background;
    });
  }
  for (const sw of document.querySelectorAll('.switch')) {
    sw.addEventListener('click', () => sw.classList.toggle('on'));
  }
  const presets = document.querySelectorAll('.preset');
  for (const p of presets) p.addEventListener('click', () => markOn(presets, p));

  // Zoom and cursor size follow the clicks and the canvas for now.
  for (const [rowId, tip] of [
    ['zoomRow', '在 v1.1 接入（当前由点击自动决定）'],
    ['cursorRow', '在 v1.1 接入（当前按画布比例固定）'],
  ]) {
    const row = $(rowId);
    row.querySelector('input').disabled = true;
    row.style.opacity = '.45';
    row.title = tip;
  }
}

function wireWindowButtons() {
  const ids = ['winMin', 'winMax', 'winClose'];
  const win = window.morvixShell && window.morvixShell.win;
  if (!win) {
    for (const id of ids) $(id).disabled = true;
    console.warn('窗口接口不可用：窗口按钮已停用');
    return;
  }
  const ops = { winMin: 'minimize', winMax: 'toggleMaximize', winClose: 'close' };
  for (const id of ids) {
    $(id).addEventListener('click', () => {
      Promise.resolve()
        .then(() => window.morvixShell.win[ops[id]]())
        .catch((e) => console.warn(ops[id] + ':', errText(e)));
    });
  }
}

function showVersion() {
  const set = (v) => {
    $('verText').textContent = typeof v === 'string' && v ? 'v' + v : 'v0.2.1-dev';
  };
  const s = window.morvixShell;
  if (!s || typeof s.version !== 'function') return set(null);
  Promise.resolve()
    .then(() => s.version())
    .then(set, () => set(null));
}

function wireStage() {
  $('btnPlay').addEventListener('click', () => (state.playing ? stopPlayback() : startPlayback()));
  $('btnPreview').addEventListener('click', () => setCinema(!document.body.classList.contains('cinema')));
  $('btnMute').addEventListener('click', toggleMute);
  $('btnFit').addEventListener('click', toggleFit);
}

export function wireChrome() {
  wireWindowButtons();
  showVersion();
}

export function wireEditor() {
  watchBoxes();
  wireStage();
  wireTimeline();
  wireInspector();
  document.addEventListener('keydown', onEditorKey);
}

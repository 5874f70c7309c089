// Main page: the take library, the editor (slices on the output time line, undo, playback clock,
// subtitles, inspector) and the window chrome. The recording and delivery flows build on the state
// and helpers declared here. The time maps at the top touch no page, so node can load this file.
'use strict';

const PLACEHOLDER_DURATION = 48.2;
const CAM_LAYOUTS = ['none', 'overlay', 'split', 'full'];
const UNDO_LIMIT = 80;
const SAMPLE_STILL = 'assets/preview-sample.jpg';

// ---------- editor state ----------
let current = null;          // {path, name}; path null for a sample card
let previewReady = false;
let DURATION = PLACEHOLDER_DURATION;
let edits = [];              // [{start, end, speed}] in source seconds
let selSeg = -1;
let undoStack = [];
let redoStack = [];
let t = 0;                   // playhead, output seconds
let playing = false;
let subCues = [];
let camLayout = 'none';
let previewMuted = true;
let fitMode = true;

// Every open gets a number; an answer for an older number is dropped. `loadedPath` names the take
// whose slices `edits` holds, and nothing is saved unless that take is the open one.
let openSeq = 0;
let loadedPath = null;
let subSeq = 0;

let rafId = 0;
let lastFrame = null;
let toastTimer = 0;
let ctxMenu = null;

// Controls of the recording and delivery flows register their wiring here; boot runs them last.
const pageFlows = [];

// ---------- time maps ----------
function sliceLen(s) {
  return (s.end - s.start) / s.speed;
}

function outDur(sl = edits) {
  let total = 0;
  for (const s of sl) total += sliceLen(s);
  return total;
}

function outToSrc(time, sl = edits) {
  if (!sl.length) return {src: time, speed: 1};
  let acc = 0;
  for (let i = 0; i < sl.length; i++) {
    const s = sl[i];
    const len = sliceLen(s);
    if (acc + len > time || i === sl.length - 1) {
      const local = Math.min(Math.max(time - acc, 0), len);
      return {src: s.start + local * s.speed, speed: s.speed};
    }
    acc += len;
  }
  return {src: time, speed: 1};
}

function srcToOut(src, sl = edits) {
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
function fmt(sec) {
  const tenths = Math.round(Math.max(0, Number(sec) || 0) * 10);
  const min = Math.floor(tenths / 600);
  const rest = tenths - min * 600;
  return pad2(min) + ':' + (rest / 10).toFixed(1).padStart(4, '0');
}

function outCueAt(time, cues = subCues, sl = edits) {
  for (const c of cues) {
    const s = srcToOut(c.start, sl);
    const e = srcToOut(c.end, sl);
    if (e - s > 0.05 && s - 0.02 <= time && time < e) return c;
  }
  return null;
}

// Labels for a ruler of n marks over d seconds, whole seconds rounded before the minute split.
function layoutRuler(d, n = 5) {
  const labels = [];
  for (let i = 0; i < n; i++) {
    const secs = Math.round(n > 1 ? (d * i) / (n - 1) : 0);
    labels.push(Math.floor(secs / 60) + ':' + pad2(secs % 60));
  }
  return labels;
}

// ---------- page helpers ----------
function $(id) {
  return document.getElementById(id);
}

// The one element builder: strings become text nodes, never markup; only functions become handlers.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value == null || value === false) continue;
    if (key.startsWith('on')) {
      if (typeof value === 'function') node.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      node.className = value;
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function hasShell() {
  const s = window.morvixShell;
  return !!(s && typeof s.invoke === 'function');
}

function invoke(cmd, args) {
  return window.morvixShell.invoke(cmd, args || {});
}

function preview() {
  return window.MorvixPreview || null;
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function clamp(v, lo, hi) {
  return Math.min(Math.max(v, lo), hi);
}

function pct(part, total) {
  return total > 0 ? (part / total) * 100 + '%' : '0%';
}

function overlayShown() {
  return ['recSetup', 'recCountdown', 'recPill'].some((id) => {
    const n = $(id);
    return n && !n.hidden;
  });
}

function isTextEntry(node) {
  if (!node || node.nodeType !== 1) return false;
  if (node.isContentEditable) return true;
  return !!node.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])');
}

// ---------- notice ----------
function toast(message, duration = 3200, action) {
  const box = $('toast');
  box.replaceChildren(el('span', {class: 'toast-text'}, message));
  if (action && action.label) {
    box.append(el('button', {onclick: () => action.onClick && action.onClick()}, action.label));
  }
  box.classList.add('on');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove('on'), duration);
}

// ---------- library ----------
function projectCard(path, name, sub) {
  const card = el(
    'div',
    {class: 'project'},
    el('div', {class: 'thumb'}, el('img', {src: SAMPLE_STILL, alt: ''})),
    el('div', {class: 'meta'}, el('div', {class: 'name'}, name), el('div', {class: 'sub'}, sub)),
  );
  card.dataset.name = name == null ? '' : String(name);
  if (path) card.dataset.path = path;
  card.addEventListener('click', () => selectProject(card));
  return card;
}

function projectSub(entry) {
  return (entry.has_export ? '已导出' : '未导出') + ' · ' + (Number(entry.seconds) || 0).toFixed(1) + 's';
}

async function loadRecentProjects() {
  if (!hasShell()) return;
  let list;
  try {
    list = await invoke('list_projects');
  } catch (e) {
    toast('项目加载失败：' + errText(e), 8000);
    return;
  }
  if (!Array.isArray(list) || !list.length) return;
  const box = $('projects');
  box.replaceChildren();
  for (const entry of list) {
    const card = projectCard(entry.path, entry.name, projectSub(entry));
    attachContextMenu(card, entry.path);
    box.append(card);
  }
  selectProject(box.firstElementChild);
}

function addProject(path, name, sub) {
  const card = projectCard(path, name, sub);
  $('projects').prepend(card);
  selectProject(card);
}

function selectProject(card) {
  for (const c of $('projects').querySelectorAll('.project.on')) c.classList.remove('on');
  card.classList.add('on');
  const name = card.dataset.name || '';
  $('projectName').textContent = name || '未命名';
  const path = card.dataset.path || null;
  current = {path, name};
  if (!path) toast('这是示例项目，录一条自己的就能预览了', 2600);
  openPreview(path);
}

function folderOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : path;
}

function attachContextMenu(card, path) {
  card.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openCtxMenu(e.clientX, e.clientY, [
      ['打开所在文件夹', () => openTakeFolder(path)],
      ['导出到…', () => exportTakeTo(path)],
    ]);
  });
}

function openTakeFolder(path) {
  if (!hasShell()) return;
  invoke('open_path', {path: folderOf(path)}).catch((e) => console.warn('open_path:', errText(e)));
}

// The delivery flow fills this in: export one take of the library into a chosen folder.
function exportTakeTo(path) {}

function openCtxMenu(x, y, items) {
  closeCtxMenu();
  const menu = el(
    'div',
    {class: 'ctx-menu'},
    ...items.map(([label, act]) =>
      el('button', {class: 'ctx-item', onclick: () => { closeCtxMenu(); act(); }}, label)),
  );
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = clamp(x, 0, Math.max(0, window.innerWidth - r.width)) + 'px';
  menu.style.top = clamp(y, 0, Math.max(0, window.innerHeight - r.height)) + 'px';
  ctxMenu = menu;
}

function closeCtxMenu() {
  if (ctxMenu) ctxMenu.remove();
  ctxMenu = null;
}

// ---------- opening a take ----------
function showPlaceholder() {
  const still = $('previewImg');
  still.hidden = false;
  still.style.display = ''; // the compositor hides the still by its style when it loads
  $('cursorDot').hidden = false;
  $('glcanvas').hidden = true;
}

// The unsaved model of no take: the sample still, one slice of the placeholder length.
function placeholderModel() {
  previewReady = false;
  showPlaceholder();
  DURATION = PLACEHOLDER_DURATION;
  resetEdits();
  camLayout = 'none';
  markCamLayout();
  $('camRow').hidden = true;
  refreshTimelineUI();
  refreshSubtitles();
}

async function loadEdits(path) {
  let answer;
  try {
    answer = await invoke('load_edits', {path});
  } catch (e) {
    return null;
  }
  if (!Array.isArray(answer)) return null;
  const [slices, layout] = answer;
  const usable = Array.isArray(slices) && slices.length > 0 && slices.every((s) =>
    s && typeof s.start === 'number' && typeof s.end === 'number' && typeof s.speed === 'number' &&
    s.end > s.start && s.speed > 0.25 && s.speed < 4);
  return {
    slices: usable ? slices.map((s) => ({start: s.start, end: s.end, speed: s.speed})) : null,
    layout: CAM_LAYOUTS.includes(layout) ? layout : null,
  };
}

async function openPreview(path) {
  const seq = ++openSeq;
  loadedPath = null;
  stopPlayback();
  const mp = preview();
  if (!path || !mp) {
    placeholderModel();
    return;
  }
  previewReady = false;
  let info;
  try {
    info = await mp.load(path);
  } catch (e) {
    if (seq !== openSeq) return;
    placeholderModel();
    toast('预览加载失败：' + errText(e), 5000);
    return;
  }
  if (seq !== openSeq) {
    // An overtaken load may still have put its canvas up over a take that has none.
    if (!previewReady) showPlaceholder();
    return;
  }
  previewReady = true;
  $('previewImg').hidden = true;
  $('cursorDot').hidden = true;
  $('glcanvas').hidden = false;
  DURATION = Math.max(0.2, Number(info && info.duration) || 0);
  camLayout = 'none';
  $('camRow').hidden = !(info && info.camera);

  const saved = hasShell() ? await loadEdits(path) : null;
  if (seq !== openSeq) return;
  if (saved && saved.layout) camLayout = saved.layout;
  if (saved && saved.slices) {
    edits = saved.slices;
  } else {
    resetEdits();
  }
  selSeg = -1;
  undoStack = [];
  redoStack = [];
  loadedPath = path;

  applyCamLayout(camLayout, false);
  t = 0;
  mp.seek(0);
  refreshTimelineUI();
  refreshSubtitles();
}

async function refreshSubtitles() {
  const seq = ++subSeq;
  subCues = [];
  updateSubtitle();
  if (!hasShell() || !current || !current.path || loadedPath !== current.path) return;
  const path = current.path;
  let cues = null;
  try {
    cues = await invoke('read_subtitles', {source: path});
  } catch (e) {
    cues = null;
  }
  if (seq !== subSeq || !current || current.path !== path || loadedPath !== path) return;
  subCues = Array.isArray(cues) ? cues : [];
  updateSubtitle();
}

// ---------- slices, undo, save ----------
function resetEdits() {
  edits = DURATION > 0.2 ? [{start: 0, end: DURATION, speed: 1}] : [];
  selSeg = -1;
  undoStack = [];
  redoStack = [];
}

// Saves go out one after another, so a quick run of edits lands in the order it was made.
let saveQueue = Promise.resolve();

function saveEdits() {
  if (!hasShell() || !current || !current.path || loadedPath !== current.path) return;
  const args = {
    path: current.path,
    edits: edits.map((s) => ({start: s.start, end: s.end, speed: s.speed})),
    cameraLayout: camLayout === 'none' ? null : camLayout,
  };
  saveQueue = saveQueue
    .then(() => invoke('save_edits', args))
    .catch((e) => console.warn('save_edits:', errText(e)));
}

function pushSnapshot(stack) {
  stack.push(JSON.stringify(edits));
  if (stack.length > UNDO_LIMIT) stack.shift();
}

function pushUndo() {
  pushSnapshot(undoStack);
  redoStack = [];
}

function applyEdits(change) {
  pushUndo();
  change();
  saveEdits();
  refreshTimelineUI();
}

// Undo and redo are mirror images: the current slices go onto one stack, the other's top returns.
function restoreSnapshot(from, to) {
  if (!from.length) return;
  pushSnapshot(to);
  edits = JSON.parse(from.pop());
  selSeg = -1;
  saveEdits();
  refreshTimelineUI();
}

function doUndo() {
  restoreSnapshot(undoStack, redoStack);
}

function doRedo() {
  restoreSnapshot(redoStack, undoStack);
}

function splitAtPlayhead() {
  if (!edits.length) return toast('先加载一条录制', 2200);
  const src = outToSrc(t).src;
  const i = edits.findIndex((s) => s.start - 1e-6 <= src && src <= s.end + 1e-6);
  if (i < 0) return toast('播放头不在保留段上', 2200);
  const s = edits[i];
  if (src - s.start < 0.15 || s.end - src < 0.15) return toast('离段边界太近，无法分割', 2200);
  applyEdits(() => {
    edits.splice(i, 1, {start: s.start, end: src, speed: s.speed}, {start: src, end: s.end, speed: s.speed});
    selSeg = i;
  });
  toast('已分割', 1400);
}

function deleteSeg() {
  if (selSeg < 0 || selSeg >= edits.length) return toast('先在时间轴上点选一个段', 2200);
  if (edits.length <= 1) return toast('至少保留一段：先分割，再删其中一段', 2600);
  let pulledBack = false;
  applyEdits(() => {
    edits.splice(selSeg, 1);
    selSeg = -1;
    const total = outDur();
    if (t > total) {
      t = total;
      pulledBack = true;
    }
  });
  if (pulledBack) seekOut(t);
  toast('已删除（Ctrl+Z 撤销）', 2200);
}

function setSegSpeed(speed) {
  if (selSeg < 0 || selSeg >= edits.length) return toast('先在时间轴上点选一个段', 2200);
  const s = edits[selSeg];
  if (Math.abs(s.speed - speed) < 1e-9) return;
  applyEdits(() => {
    edits[selSeg] = {start: s.start, end: s.end, speed};
  });
  if (playing && previewReady) preview().setRate(speed);
}

// ---------- timeline ----------
function clipTitle(s, len) {
  let title = '源 ' + fmt(s.start) + '–' + fmt(s.end) + ' · 成片 ' + len.toFixed(1) + 's';
  if (s.speed !== 1) title += ' · ' + s.speed + '×';
  return title;
}

function refreshTimelineUI() {
  const total = outDur();
  const track = $('videoTrack');
  track.replaceChildren();
  let acc = 0;
  edits.forEach((s, i) => {
    const len = sliceLen(s);
    const clip = el('div', {class: i === selSeg ? 'clip sel' : 'clip', 'data-i': i, title: clipTitle(s, len)});
    clip.style.left = pct(acc, total);
    clip.style.width = pct(len, total);
    if (s.speed !== 1) clip.append(el('span', {class: 'spd-badge'}, s.speed + '×'));
    track.append(clip);
    acc += len;
  });
  $('tlHint').textContent =
    edits.length + ' 段 · 成片 ' + total.toFixed(1) + 's / 素材 ' + DURATION.toFixed(1) + 's';
  $('btnDelSeg').disabled = selSeg < 0;
  const sel = edits[selSeg];
  for (const chip of document.querySelectorAll('.spd-chip')) {
    chip.classList.toggle('on', !!sel && Math.abs(Number(chip.dataset.speed) - sel.speed) < 1e-6);
  }
  $('totalTime').textContent = fmt(total);
  if (t > total) t = total;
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

function updateUndoButtons() {
  $('btnUndo').disabled = undoStack.length === 0;
  $('btnRedo').disabled = redoStack.length === 0;
}

function paint() {
  const total = outDur();
  const at = Math.min(1, t / (total || 1)) * 100 + '%';
  $('scrubFill').style.width = at;
  $('scrubHead').style.left = at;
  $('playhead').style.left = at;
  $('curTime').textContent = fmt(t);
  updateSubtitle();
}

function updateSubtitle() {
  const box = $('subOverlay');
  const cue = outCueAt(t);
  if (!cue) {
    box.hidden = true;
    box.textContent = '';
    return;
  }
  const text = String(cue.text == null ? '' : cue.text);
  if (box.textContent !== text) box.textContent = text;
  box.style.fontSize = Math.max(13, 0.036 * $('canvasFrame').clientHeight) + 'px';
  box.hidden = false;
}

// ---------- playback ----------
function seekOut(time) {
  t = clamp(time, 0, outDur());
  if (previewReady) {
    const m = outToSrc(t);
    preview().setRate(m.speed);
    preview().seek(m.src);
  }
  paint();
}

function startPlayback() {
  if (playing || t >= outDur()) return;
  playing = true;
  $('btnPlay').textContent = '❚❚';
  lastFrame = null;
  if (previewReady) {
    preview().setRate(outToSrc(t).speed);
    preview().resume();
  }
  rafId = requestAnimationFrame(tick);
}

function stopPlayback() {
  playing = false;
  $('btnPlay').textContent = '▶';
  const mp = preview();
  if (mp && previewReady) mp.pause();
  if (rafId) cancelAnimationFrame(rafId);
  rafId = 0;
}

function tick(now) {
  rafId = 0;
  if (!playing) return;
  const delta = lastFrame == null ? 0 : Math.max(0, (now - lastFrame) / 1000);
  lastFrame = now;
  const total = outDur();
  if (t >= total) return stopPlayback();
  t = Math.min(total, t + delta);
  if (previewReady) {
    const mp = preview();
    const m = outToSrc(t);
    mp.setRate(m.speed);
    if (Math.abs(mp.time() - m.src) > 0.22) mp.seek(m.src);
    else mp.redraw(m.src);
  }
  paint();
  if (t >= total) stopPlayback();
  else rafId = requestAnimationFrame(tick);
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
    if (!(i >= 0 && i < edits.length)) return;
    const changed = i !== selSeg;
    selSeg = i;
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
  if (on && previewReady && !playing) startPlayback();
}

function toggleMute() {
  previewMuted = !previewMuted;
  $('btnMute').textContent = previewMuted ? '🔇' : '🔊';
  const mp = preview();
  if (mp) mp.setMuted(previewMuted);
  toast(previewMuted ? '预览已静音' : '预览已开声音', 1600);
}

function toggleFit() {
  fitMode = !fitMode;
  const target = previewReady ? $('glcanvas') : $('previewImg');
  if (fitMode) {
    target.style.width = '';
    target.style.maxWidth = '100%';
  } else {
    target.style.maxWidth = 'none';
    target.style.width = (previewReady ? 1600 : 1000) + 'px';
  }
  $('btnFit').textContent = fitMode ? '适应窗口' : '100%';
}

function markOn(buttons, chosen) {
  for (const b of buttons) b.classList.toggle('on', b === chosen);
}

function markCamLayout() {
  for (const b of $('camSeg').querySelectorAll('button')) b.classList.toggle('on', b.dataset.layout === camLayout);
}

function applyCamLayout(layout, save) {
  camLayout = CAM_LAYOUTS.includes(layout) ? layout : 'none';
  markCamLayout();
  if (previewReady) preview().setCamLayout(camLayout);
  if (save) saveEdits();
}

const RATIOS = {
  '9:16': {frame: '9 / 16', w: 1080, h: 1920},
  '1:1': {frame: '1 / 1', w: 1440, h: 1440},
  '16:9': {frame: '16 / 9', w: 2560, h: 1440},
};

function setRatio(button) {
  markOn($('ratioSeg').querySelectorAll('button'), button);
  const r = RATIOS[button.dataset.ratio] || RATIOS['16:9'];
  const frame = $('canvasFrame');
  frame.style.aspectRatio = r.frame;
  frame.style.setProperty('--ar', r.frame); // the frame's height rule divides by it
  const canvas = $('glcanvas');
  canvas.width = 1200;
  canvas.height = Math.round((1200 * r.h) / r.w);
  const mp = preview();
  if (mp) mp.setStyle({canvas_w: r.w, canvas_h: r.h});
}

const SLIDER_STYLE = {
  padding: (v) => ({shown: v + '%', style: {padding: v / 100}}),
  radius: (v) => ({shown: String(v), style: {radius: v}}),
  shadow: (v) => ({shown: String(v), style: {shadow: v / 100}}),
};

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
    input.addEventListener('input', () => {
      const v = Number(input.value);
      const {shown, style} = SLIDER_STYLE[input.dataset.style](v);
      input.parentElement.querySelector('.val').textContent = shown;
      const mp = preview();
      if (mp) mp.setStyle(style);
    });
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
  const ops = {winMin: 'minimize', winMax: 'toggleMaximize', winClose: 'close'};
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
  $('btnPlay').addEventListener('click', () => (playing ? stopPlayback() : startPlayback()));
  $('btnPreview').addEventListener('click', () => setCinema(!document.body.classList.contains('cinema')));
  $('btnMute').addEventListener('click', toggleMute);
  $('btnFit').addEventListener('click', toggleFit);
}

function boot() {
  for (const card of $('projects').querySelectorAll('.project')) {
    card.addEventListener('click', () => selectProject(card));
  }
  wireWindowButtons();
  showVersion();
  wireStage();
  wireTimeline();
  wireInspector();
  document.addEventListener('keydown', onEditorKey);
  document.addEventListener('click', closeCtxMenu);

  paint();
  loadRecentProjects();
  resetEdits();
  updateUndoButtons();
  for (const init of pageFlows) init();
}

// ========== recording flow: setup, picker answers, countdown, pill ==========
// Targets are chosen on the real desktop through the picker overlay, never from a still in the
// page; the shell keeps this window out of the take, so it stays up while recording.
const REC_MAX_SECONDS = 3600;
const REGION_MIN = 16;
const REGION_DEFAULT = {w: 640, h: 360};
let recMode = 'monitor';
let monitors = [];
let windows = [];
let selMon = null;
let selWin = null;
let regionRect = null;
let recMic = true;
let recSys = true;
let recCam = null;
let recStart = 0;
let recElapsedMs = 0;
let recPaused = false;
let recTimer = 0;
let cdTimer = 0;
let cdCancelFn = null;

function recMonitor() {
  return selMon || monitors[0] || null;
}

function monitorLabel(m) {
  return '显示器 ' + (monitors.indexOf(m) + 1) + (m.primary ? ' · 主屏' : '');
}

function showRecSetup(on) {
  $('recSetup').hidden = !on;
}

async function openRecSetup() {
  if (!hasShell()) return toast('浏览器预览模式：后端未连接', 2600);
  try {
    monitors = (await invoke('list_monitors')) || [];
  } catch (e) {
    toast('显示器枚举失败：' + errText(e), 4000);
    monitors = [];
  }
  selMon = monitors[0] || null;
  try {
    windows = (await invoke('list_windows')) || [];
  } catch (e) {
    toast('窗口枚举失败：' + errText(e), 4000);
    windows = [];
  }
  const w = windows[0];
  selWin = w ? {title: w.title, app: w.app, width: w.width, height: w.height} : null;
  regionRect = null;
  $('rsMenu').hidden = true;
  showRecSetup(true);
  setRecMode('monitor');
}

function setRecMode(mode) {
  recMode = mode;
  for (const tab of document.querySelectorAll('.rs-tab[data-mode]')) tab.classList.toggle('on', tab.dataset.mode === mode);
  $('rsAreaInfo').hidden = mode !== 'region';
  renderChips();
  updateRecHeader();
  updateStage();
  if (mode === 'monitor') return;
  const m = recMonitor();
  if (!m) return toast('没有可录的显示器', 2600);
  invoke('open_picker', {mode, monitor: m.name}).catch((e) => toast('打开选择层失败：' + errText(e), 5000));
}

function onPickerResult(r) {
  if (r && r.kind === 'window') {
    selWin = {title: r.title, app: r.app, width: r.width, height: r.height};
  } else if (r && r.kind === 'region') {
    regionRect = {name: r.name, x: r.x, y: r.y, w: r.w, h: r.h};
    $('areaW').value = r.w;
    $('areaH').value = r.h;
  }
  updateRecHeader();
  if (r) updateStage();
}

function updateRecHeader() {
  let title;
  let sub;
  if (recMode === 'window') {
    title = selWin ? selWin.title : '选择一个窗口';
    sub = selWin ? (selWin.app || '未知') + ' · ' + selWin.width + '×' + selWin.height : '窗口最小化时系统不提供画面';
  } else if (recMode === 'region') {
    title = regionRect ? '区域 ' + regionRect.w + '×' + regionRect.h : '拖出一个区域';
    sub = regionRect ? '只录这块画面' : '在下方画面上按住并拖动，或直接输入尺寸';
  } else {
    const m = recMonitor();
    title = m ? '显示器 ' + (monitors.indexOf(m) + 1) : '没有检测到显示器';
    sub = m ? m.width + '×' + m.height + ' · 60 FPS' + (m.primary ? ' · 主屏' : '') : '—';
  }
  $('rsTitle').textContent = title;
  $('rsSub').textContent = sub;
}

function updateStage() {
  const stage = {
    window: ['▢', selWin ? '只录这个窗口' : '点「窗口」，在桌面上选一个窗口'],
    region: ['⌗', regionRect ? '只录这块画面' : '点「区域」，在桌面上拖出要录的范围'],
    monitor: ['▭', recMonitor() ? '将录制整个屏幕' : '没有检测到显示器'],
  }[recMode];
  $('rsStageIcon').textContent = stage[0];
  $('rsStageHint').textContent = stage[1];
}

function renderChips() {
  const box = $('rsChips');
  box.replaceChildren();
  if (recMode !== 'monitor' || monitors.length < 2) return;
  const chosen = recMonitor();
  for (const m of monitors) {
    const chip = el('button', {class: 'rs-chip' + (chosen && m.name === chosen.name ? ' on' : '')}, monitorLabel(m),
      el('small', null, m.width + '×' + m.height));
    chip.addEventListener('click', () => {
      selMon = m;
      renderChips();
      updateRecHeader();
    });
    box.append(chip);
  }
}

// A region never runs past its monitor: the capture would cut it and the take would be smaller
// than the heading says.
function applyRegionInputs() {
  const m = recMonitor();
  if (!m) return;
  const read = (id, fallback) => {
    const v = parseInt($(id).value, 10);
    return Number.isFinite(v) && v > 0 ? v : fallback;
  };
  const w = Math.min(Math.max(REGION_MIN, read('areaW', REGION_DEFAULT.w)), m.width);
  const h = Math.min(Math.max(REGION_MIN, read('areaH', REGION_DEFAULT.h)), m.height);
  const x = regionRect ? regionRect.x : Math.round((m.width - w) / 2);
  const y = regionRect ? regionRect.y : Math.round((m.height - h) / 2);
  regionRect = {name: m.name, x: clamp(x, 0, m.width - w), y: clamp(y, 0, m.height - h), w, h};
  $('areaW').value = w;
  $('areaH').value = h;
  updateRecHeader();
  updateStage();
}

async function toggleCam() {
  if (!hasShell()) return toast('浏览器预览模式：后端未连接', 2600);
  if (recCam) {
    recCam = null;
  } else {
    let list;
    try {
      list = await invoke('list_cameras');
    } catch (e) {
      return toast('摄像头枚举失败：' + errText(e), 4000);
    }
    if (!Array.isArray(list) || !list.length) return toast('没有检测到摄像头', 2600);
    recCam = typeof list[0] === 'string' ? list[0] : list[0].name;
    $('togCam').title = '摄像头：' + recCam;
    toast('将录制摄像头：' + recCam, 2600);
  }
  $('togCam').classList.toggle('on', !!recCam);
}

function recTarget() {
  if (recMode === 'window') {
    if (!selWin) return toast('先选一个窗口', 2600), null;
    return {kind: 'window', title: selWin.title};
  }
  if (recMode === 'region') {
    if (!regionRect) return toast('先拖出一个区域，或输入尺寸', 2600), null;
    const r = regionRect;
    return {kind: 'region', name: r.name, x: r.x, y: r.y, w: r.w, h: r.h};
  }
  const m = recMonitor();
  if (!m) return toast('没有可录的显示器', 2600), null;
  return {kind: 'monitor', name: m.name};
}

function onRecStart() {
  const target = recTarget();
  if (!target) return;
  showRecSetup(false);
  runCountdown(3, () => beginRecording(target), () => showRecSetup(true));
}

function runCountdown(seconds, onDone, onCancel) {
  let left = seconds;
  const num = $('cdNum');
  const show = () => {
    num.textContent = String(left);
    num.style.animation = 'none';
    void num.offsetWidth;  // restarts the pop
    num.style.animation = '';
  };
  const end = () => {
    clearInterval(cdTimer);
    cdTimer = 0;
    cdCancelFn = null;
    $('recCountdown').hidden = true;
  };
  show();
  $('recCountdown').hidden = false;
  cdCancelFn = () => {
    end();
    onCancel();
  };
  cdTimer = setInterval(() => {
    left -= 1;
    if (left > 0) return show();
    end();
    onDone();
  }, 1000);
}

function pillText() {
  const ms = recElapsedMs + (recPaused ? 0 : Date.now() - recStart);
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(s / 60)) + ':' + two(s % 60);
}

async function beginRecording(target) {
  try {
    await invoke('start_record', {target, maxSeconds: REC_MAX_SECONDS, mic: recMic, sysAudioFlag: recSys, camera: recCam || null});
  } catch (e) {
    toast('启动录制失败：' + errText(e), 5000);
    showRecSetup(true);
    return;
  }
  recStart = Date.now();
  recElapsedMs = 0;
  recPaused = false;
  $('recPill').hidden = false;
  $('recTime').textContent = pillText();
  recTimer = setInterval(() => ($('recTime').textContent = pillText()), 250);
}

async function onRecPause() {
  const was = recPaused;
  try {
    await invoke(was ? 'resume_record' : 'pause_record');
  } catch (e) {
    return toast((was ? '继续' : '暂停') + '失败：' + errText(e), 4000);
  }
  if (was) {
    recStart = Date.now();
  } else {
    recElapsedMs += Date.now() - recStart;
  }
  recPaused = !was;
  $('recPause').textContent = recPaused ? '继续' : '暂停';
  $('recPill').classList.toggle('paused', recPaused);
  $('recTime').textContent = pillText();
}

async function onRecStop() {
  try {
    await invoke('stop_record');
  } catch (e) {
    return toast('停止失败：' + errText(e), 4000);
  }
  $('recStop').textContent = '收尾中…';
}

function endRecording() {
  clearInterval(recTimer);
  recTimer = 0;
  $('recPill').hidden = true;
  $('recPill').classList.remove('paused');
  $('recStop').textContent = '停止';
  $('recPause').textContent = '暂停';
  recPaused = false;
}

function onRecordDone(p) {
  endRecording();
  if (!p || !p.ok) return toast('录制失败：' + ((p && p.error) || '未知错误'), 5000);
  const secs = Math.round(Number(p.seconds) || 0);
  addProject(p.path, '新录制 · ' + secs + 's', '刚录制 · ' + p.audio_tracks + ' 轨音频');
  toast('录制完成：' + secs + ' 秒，' + p.frames + ' 帧', 3200);
}

function onRecoveryDone(p) {
  const count = (p && Number(p.count)) || 0;
  if (count <= 0) return;
  toast('检测到上次未完成的录制，已恢复 ' + count + ' 段', 6000);
  loadRecentProjects();
}

function wireRecording() {
  $('btnRecord').addEventListener('click', openRecSetup);
  $('recClose').addEventListener('click', () => showRecSetup(false));
  for (const tab of document.querySelectorAll('.rs-tab[data-mode]')) {
    tab.addEventListener('click', () => !tab.disabled && setRecMode(tab.dataset.mode));
  }
  $('areaW').addEventListener('change', applyRegionInputs);
  $('areaH').addEventListener('change', applyRegionInputs);
  $('togMic').addEventListener('click', () => $('togMic').classList.toggle('on', (recMic = !recMic)));
  $('togSys').addEventListener('click', () => $('togSys').classList.toggle('on', (recSys = !recSys)));
  $('togCam').addEventListener('click', toggleCam);
  $('rsMenuBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    $('rsMenu').hidden = !$('rsMenu').hidden;
  });
  document.addEventListener('click', (e) => {
    if (!$('rsMenu').hidden && !e.target.closest('#rsMenu, #rsMenuBtn')) $('rsMenu').hidden = true;
  });
  for (const item of document.querySelectorAll('.rs-menu-item')) {
    item.addEventListener('click', () => {
      if (item.disabled) return;
      for (const other of document.querySelectorAll('.rs-menu-item')) other.classList.toggle('on', other === item);
      $('rsMenu').hidden = true;
    });
  }
  $('recStart').addEventListener('click', onRecStart);
  $('cdCancel').addEventListener('click', () => cdCancelFn && cdCancelFn());
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('recCountdown').hidden && cdCancelFn) cdCancelFn();
  });
  $('recPause').addEventListener('click', onRecPause);
  $('recStop').addEventListener('click', onRecStop);
  const s = window.morvixShell;
  if (!s || typeof s.listen !== 'function') return;
  s.listen('picker-result', (e) => onPickerResult(e.payload));
  s.listen('record-done', (e) => onRecordDone(e.payload));
  s.listen('recovery-done', (e) => onRecoveryDone(e.payload));
  s.listen('open-record-setup', () => {
    if (!overlayShown()) openRecSetup();
  });
}
pageFlows.push(wireRecording);
// ========== end of recording flow ==========

if (typeof module === 'object' && module && module.exports) {
  module.exports = {outDur, outToSrc, srcToOut, fmt, outCueAt, layoutRuler};
} else if (typeof document !== 'undefined') {
  boot();
}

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

// Export one take of the library into a chosen folder (the delivery section below).
function exportTakeTo(path) {
  return deliverTakeTo(path);
}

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

// ======================================================================================
// ---------- delivery: pop-over, export run and card, transcription, update check ----------
// ======================================================================================
const DELIVERY = [
  {id: 'slack', name: 'Slack 预览', spec: '1280×720 · 目标 ≤10MB', size: '轻量'},
  {id: 'email', name: '邮件附件', spec: '1920×1080 · 目标 ≤25MB', size: '标准'},
  {id: 'portal', name: '客户门户', spec: '2560×1440 · 高码率', size: '高清'},
  {id: 'vertical', name: '竖版 9:16', spec: '1080×1920 · 社交用', size: '竖屏'},
];
const FORMATS = [
  {id: 'mp4', name: 'MP4', hint: '通用分享格式'},
  {id: 'gif', name: 'GIF', hint: '嵌入文档 · 长边960'},
  {id: 'prores', name: 'ProRes', hint: '剪辑软件中间片'},
];
const FMT_LABEL = {mp4: 'MP4', gif: 'GIF', prores: 'ProRes'};
const PRESET_LABEL = Object.fromEntries(DELIVERY.map((p) => [p.id, p.name]));
const SUB_LANGS = [['auto', '自动'], ['zh', '中文'], ['en', 'English']];
const NO_SHELL = '浏览器预览模式：后端未连接';
const NO_TAKE = '先选一条录制';
const CANCELLED = '已取消';

function fmtLabel(f) {
  return Object.prototype.hasOwnProperty.call(FMT_LABEL, f) ? FMT_LABEL[f] : 'MP4';
}

function presetLabel(id) {
  return Object.prototype.hasOwnProperty.call(PRESET_LABEL, id) ? PRESET_LABEL[id] : String(id);
}

function storedSetting(key) {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storeSetting(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.warn('localStorage:', errText(e));
  }
}

// Burning is on unless the stored value says otherwise; an empty language means automatic.
function burnFromStored(v) {
  return v == null || v === '1';
}

function langFromStored(v) {
  return v == null || v === '' ? 'auto' : v;
}

let deliverFmt = 'mp4';
let subBurn = burnFromStored(storedSetting('morvix_sub_burn'));
let subLang = langFromStored(storedSetting('morvix_sub_lang'));
let exportRows = null;
let exportHideTimer = 0;
let taskCard = null;
let pendingWhisperReady = null;

// Null when nothing was cut: no slices, or the one untouched slice of the whole take.
function buildSlicesPayload(sl = edits, duration = DURATION) {
  if (!sl.length) return null;
  if (sl.length === 1) {
    const s = sl[0];
    if (s.speed === 1 && s.start <= 0.01 && s.end >= duration - 0.01) return null;
  }
  return sl.map((s) => ({start: s.start, end: s.end, speed: s.speed}));
}

function etaText(eta) {
  if (typeof eta !== 'number' || !Number.isFinite(eta) || eta <= 0) return '估计中…';
  if (eta >= 60) return '剩余 ' + Math.round(eta / 60) + ' 分';
  return '剩余 ' + Math.max(1, Math.round(eta)) + ' 秒';
}

function mb(bytes) {
  return ((Number(bytes) || 0) / 1048576).toFixed(1) + ' MB';
}

// The task card's share of a component download: the program is the first 4 %, the model the rest.
function whisperProgress(p) {
  const done = Number(p && p.done) || 0;
  const total = Number(p && p.total) || 0;
  if (p && p.phase === 'bin') {
    return {percent: total > 0 ? (done / total) * 4 : 0, text: '下载引擎… ' + mb(done)};
  }
  return {
    percent: total > 0 ? 4 + (done / total) * 96 : 4,
    text: '下载模型… ' + mb(done) + ' / ' + (total > 0 ? mb(total) : '?'),
  };
}

function transcribeProgress(p) {
  if (p && p.stage === 'extract') return {percent: 2, text: '抽取音轨…'};
  const value = Number(p && p.pct) || 0;
  return {percent: 3 + value * 0.95, text: '识别中… ' + value + '%'};
}

// ---------- export run ----------
// `cut` ({slices, layout}) stands for a take that is not open; without it the open take's edits go.
async function runExport(source, destDir, presets, format, burn, cut) {
  if (!hasShell()) return toast(NO_SHELL);
  if (!source) return toast(NO_TAKE);
  const list = Array.isArray(presets) && presets.length ? presets.slice() : ['portal'];
  const slices = cut ? cut.slices : edits;
  const layout = cut ? cut.layout : camLayout;
  if (slices && outDur(slices) < 0.2) return toast('成片是空的：至少保留一段内容', 2600);
  const fmtId = format || 'mp4';
  // The core runs one export at a time and its events carry no job id: a refused second run must
  // leave the running card and its rows alone.
  const running = exportRunning();
  if (!running) showExportProgress(list, fmtId);
  try {
    await invoke('export', {
      source,
      destDir: destDir || null,
      presets: list,
      format: fmtId,
      slices: cut ? (slices ? slices.map((s) => ({start: s.start, end: s.end, speed: s.speed})) : null)
        : buildSlicesPayload(),
      burn: !!burn,
      cameraLayout: layout && layout !== 'none' ? layout : null,
    });
  } catch (e) {
    if (!running) hideExportCard();
    toast('导出失败：' + errText(e), 5000);
    return;
  }
  if (running) showExportProgress(list, fmtId);
}

function exportRunning() {
  return !!exportRows && Object.values(exportRows).some((r) => !r.done);
}

function cardLook(id, head) {
  return el('div', {id, class: 'export-card'}, head);
}

function barRow() {
  const fill = el('div', {class: 'xbar-fill'});
  fill.style.width = '0%';
  return {track: el('div', {class: 'xbar'}, fill), fill};
}

function showExportProgress(presets, format) {
  hideExportCard();
  const label = fmtLabel(format);
  const card = cardLook(
    'exportCard',
    el('div', {class: 'xcard-head'},
      el('span', {class: 'xcard-title'}, '正在导出 ' + label + '…'),
      el('button', {id: 'expCancel', class: 'xcard-cancel', onclick: cancelExport}, '取消')),
  );
  exportRows = {};
  for (const id of presets) {
    const {track, fill} = barRow();
    const eta = el('div', {class: 'xrow-eta'}, '…');
    const row = el('div', {class: 'xrow', 'data-preset': id},
      el('div', {class: 'xrow-name'}, presetLabel(id) + ' · ' + label), track, eta);
    card.append(row);
    exportRows[id] = {row, bar: fill, eta, done: false};
  }
  document.body.append(card);
}

function cancelExport() {
  invoke('cancel_export').catch((e) => toast('取消失败：' + errText(e)));
}

function hideExportCard() {
  clearTimeout(exportHideTimer);
  exportHideTimer = 0;
  const card = $('exportCard');
  if (card) card.remove();
  exportRows = null;
}

function exportRowProgress(p) {
  const r = exportRows && p && exportRows[p.preset];
  if (!r) return;
  r.bar.style.width = (Number(p.pct) || 0) + '%';
  r.eta.textContent = p.stage === 'palette' ? '生成调色板与 GIF…' : etaText(p.eta_secs);
}

function finishRow(r, status, failed) {
  r.done = true;
  r.eta.textContent = status;
  r.row.classList.toggle('failed', failed);
}

function exportRowDone(p) {
  if (!exportRows) return;
  const r = exportRows[p.preset];
  if (r && !r.done) {
    if (p.ok) {
      r.bar.style.width = '100%';
      finishRow(r, '完成 · ' + (Number(p.seconds) || 0).toFixed(1) + 's', false);
    } else {
      finishRow(r, p.error === CANCELLED ? CANCELLED : '失败', true);
    }
  }
  // A cancel ends the job: the presets it never started get no event of their own.
  if (!p.ok && p.error === CANCELLED) {
    for (const other of Object.values(exportRows)) if (!other.done) finishRow(other, CANCELLED, true);
  }
  if (!exportRunning() && !exportHideTimer) exportHideTimer = setTimeout(hideExportCard, 2200);
}

function onRenderDone(p) {
  p = p || {};
  exportRowDone(p);
  if (p.ok) {
    const folder = folderOf(String(p.path || ''));
    toast('导出完成（' + (Number(p.seconds) || 0).toFixed(1) + 's）', 9000, {
      label: '打开文件夹',
      onClick: () => invoke('open_path', {path: folder}).catch(() => {}),
    });
  } else if (p.error !== CANCELLED) {
    toast('导出失败：' + (p.error || '未知错误'), 5000);
  }
}

// The library's "导出到…": the clicked take with its own saved cut when it is not the open one.
async function deliverTakeTo(path) {
  if (!hasShell()) return toast(NO_SHELL);
  let folder;
  try {
    folder = await invoke('pick_folder');
  } catch (e) {
    return toast('选择目录失败：' + errText(e), 4000);
  }
  if (!folder) return;
  let cut;
  if (!(current && current.path === path && loadedPath === path)) {
    const saved = await loadEdits(path);
    cut = {slices: saved ? saved.slices : null, layout: saved ? saved.layout : null};
  }
  runExport(path, folder, ['portal'], null, false, cut);
}

// ---------- delivery pop-over ----------
function openDeliverPop() {
  if (document.querySelector('.deliver-pop')) return;
  const fmtHint = el('span', {class: 'dp-hint'}, (FORMATS.find((f) => f.id === deliverFmt) || FORMATS[0]).hint);
  const fmtButtons = FORMATS.map((f) =>
    el('button', {class: f.id === deliverFmt ? 'fmt-btn on' : 'fmt-btn', title: f.hint, 'data-fmt': f.id}, f.name));
  for (const b of fmtButtons) {
    b.addEventListener('click', () => {
      markOn(fmtButtons, b);
      deliverFmt = b.dataset.fmt;
      fmtHint.textContent = FORMATS.find((f) => f.id === deliverFmt).hint;
    });
  }
  const langButtons = SUB_LANGS.map(([id, name]) =>
    el('button', {class: id === subLang ? 'lang-btn on' : 'lang-btn', 'data-lang': id}, name));
  for (const b of langButtons) {
    b.addEventListener('click', () => {
      markOn(langButtons, b);
      subLang = b.dataset.lang;
      storeSetting('morvix_sub_lang', subLang);
    });
  }
  const burn = el('button', {id: 'dpBurn', class: subBurn ? 'switch on' : 'switch', title: '关闭则仅保存 .srt 字幕文件'});
  burn.addEventListener('click', () => {
    subBurn = !subBurn;
    storeSetting('morvix_sub_burn', subBurn ? '1' : '0');
    burn.classList.toggle('on', subBurn);
  });
  const transcribeBtn = el('button', {id: 'dpTranscribe', class: 'btn', onclick: () => runTranscribe()}, '转写字幕');
  transcribeBtn.disabled = !!taskCard;
  const rows = DELIVERY.map((p) =>
    el('div', {class: 'drow on', 'data-preset': p.id},
      el('span', {class: 'dcheck'}, '✓'),
      el('div', {class: 'dmeta'}, el('div', {class: 'dname'}, p.name), el('div', {class: 'dspec'}, p.spec)),
      el('span', {class: 'dsize'}, p.size)));
  const mainBtn = el('button', {id: 'doExport', class: 'btn primary'});
  const selected = () => rows.filter((r) => r.classList.contains('on')).map((r) => r.dataset.preset);
  const relabel = () => {
    const n = selected().length;
    mainBtn.textContent = n ? '导出所选 · ' + n : '未选择版本';
  };
  for (const r of rows) {
    r.addEventListener('click', () => {
      r.classList.toggle('on');
      relabel();
    });
  }
  relabel();
  const caret = el('button', {id: 'doExportTo', class: 'btn primary', title: '导出到指定文件夹'}, '▾');
  const pop = el('div', {class: 'deliver-pop'},
    el('div', {class: 'dp-label'}, '格式', fmtHint),
    el('div', {class: 'fmt-row'}, ...fmtButtons),
    el('div', {class: 'dp-sub'},
      el('div', {class: 'dp-sub-head'},
        el('div', null,
          el('div', {class: 'dp-label'}, '字幕', el('span', {id: 'dpSubStatus', class: 'dp-hint'}, '查询中…')),
          el('div', {class: 'dp-note'}, '本地 whisper 转写，不上传音频')),
        transcribeBtn),
      el('div', {id: 'dpLangRow', class: 'dp-line'}, el('span', null, '识别语言'), el('div', {class: 'seg'}, ...langButtons)),
      el('div', {id: 'dpBurnRow', class: 'dp-line'},
        el('span', null, '烧录进画面', el('span', {class: 'dp-note'}, '（随剪辑重排）')), burn)),
    el('div', {class: 'dp-label'}, '选择要导出的版本（可多选）'),
    ...rows,
    el('div', {class: 'dp-export'}, mainBtn, caret),
  );
  const close = () => {
    pop.remove();
    document.removeEventListener('click', outside);
  };
  const outside = (e) => {
    if (!pop.isConnected) return document.removeEventListener('click', outside);
    if (pop.contains(e.target) || $('btnDeliver').contains(e.target)) return;
    close();
  };
  const burnNow = () => subBurn && !!current && !!current.path && subCues.length > 0;
  mainBtn.addEventListener('click', () => {
    const list = selected();
    if (!list.length) return toast('至少选一个版本', 2200);
    close();
    runExport(current && current.path, null, list, deliverFmt, burnNow());
  });
  caret.addEventListener('click', async () => {
    const list = selected();
    if (!list.length) return toast('至少选一个版本', 2200);
    close();
    if (!current || !current.path) return toast(NO_TAKE);
    if (!hasShell()) return toast(NO_SHELL);
    let folder;
    try {
      folder = await invoke('pick_folder');
    } catch (e) {
      return toast('打开选择框失败：' + errText(e), 4000);
    }
    if (folder) runExport(current.path, folder, list, deliverFmt, burnNow());
  });
  document.body.append(pop);
  setTimeout(() => {
    if (pop.isConnected) document.addEventListener('click', outside);
  }, 0);
  showSubStatus();
}

async function showSubStatus() {
  const status = $('dpSubStatus');
  if (!hasShell() || !current || !current.path) {
    status.textContent = '（浏览器预览模式）';
    return;
  }
  let text;
  try {
    const st = await invoke('whisper_status', {source: current.path});
    const n = Number(st && st.cues) || 0;
    text = n > 0 ? '已转写 · ' + n + ' 条' : '未转写';
  } catch (e) {
    text = '查询失败';
  }
  if (status.isConnected) status.textContent = text;
}

// ---------- task card: component download and transcription ----------
function showTaskCard(title, onCancel) {
  hideTaskCard();
  const {track, fill} = barRow();
  const eta = el('div', {class: 'task-eta'}, '准备中…');
  const head = el('div', {class: 'xcard-head'}, el('span', {class: 'xcard-title'}, title));
  if (onCancel) head.append(el('button', {class: 'xcard-cancel', onclick: onCancel}, '取消'));
  const card = cardLook('taskCard', head);
  card.append(track, eta);
  document.body.append(card);
  taskCard = {el: card, bar: fill, eta};
  markTranscribeBusy();
}

function setTaskProgress(percent, text) {
  if (!taskCard) return;
  if (typeof percent === 'number' && Number.isFinite(percent)) taskCard.bar.style.width = Math.min(100, percent) + '%';
  if (text != null) taskCard.eta.textContent = text;
}

function hideTaskCard() {
  if (taskCard) taskCard.el.remove();
  taskCard = null;
  markTranscribeBusy();
}

// While a task card is up a second start would be refused by the core and take the card with it.
function markTranscribeBusy() {
  const b = $('dpTranscribe');
  if (b) b.disabled = !!taskCard;
}

function ensureComponents() {
  return new Promise((resolve) => {
    showTaskCard('下载转写组件（仅首次 · 约 150MB）…', () => {
      invoke('cancel_transcribe').catch(() => {});
      pendingWhisperReady = null;
      hideTaskCard();
      resolve(false);
    });
    pendingWhisperReady = (p) => {
      pendingWhisperReady = null;
      hideTaskCard();
      if (!(p && p.ok)) toast('组件下载失败：' + ((p && p.error) || '未知原因'), 7000);
      resolve(!!(p && p.ok));
    };
    invoke('ensure_whisper').catch((e) => {
      pendingWhisperReady = null;
      hideTaskCard();
      toast('下载启动失败：' + errText(e), 6000);
      resolve(false);
    });
  });
}

async function runTranscribe() {
  if (!hasShell()) return toast(NO_SHELL);
  if (!current || !current.path) return toast(NO_TAKE);
  const source = current.path;
  let st;
  try {
    st = await invoke('whisper_status', {source});
  } catch (e) {
    return toast('状态查询失败：' + errText(e), 4000);
  }
  if (!(st && st.bin && st.model) && !(await ensureComponents())) return;
  showTaskCard('正在转写（本地 whisper · CPU）…', () => invoke('cancel_transcribe').catch(() => {}));
  try {
    await invoke('transcribe', {source, lang: subLang});
  } catch (e) {
    hideTaskCard();
    toast('转写失败：' + errText(e), 6000);
  }
}

function onTranscribeDone(p) {
  p = p || {};
  hideTaskCard();
  if (p.ok) {
    toast('转写完成：' + p.cues + ' 条字幕', 4200);
    refreshSubtitles();
    const status = $('dpSubStatus');
    if (status) status.textContent = '已转写 · ' + p.cues + ' 条';
  } else if (p.error !== CANCELLED) {
    toast('转写失败：' + (p.error || '未知原因'), 7000);
  }
}

// ---------- update check ----------
async function checkUpdate(button) {
  const label = button.textContent;
  button.textContent = '检查中…';
  button.disabled = true;
  try {
    const v = await invoke('check_update');
    if (v == null || v === '') {
      toast('已是最新版本', 2600);
    } else {
      toast('发现新版本 v' + v, 9000, {label: '立即更新', onClick: installUpdate});
    }
  } catch (e) {
    toast('检查更新失败：' + errText(e), 5000);
  } finally {
    button.textContent = label;
    button.disabled = false;
  }
}

async function installUpdate() {
  toast('正在下载更新…', 6000);
  try {
    await invoke('install_update');
    toast('已安装，重启后生效', 6000);
  } catch (e) {
    toast('更新失败：' + errText(e), 6000);
  }
}

function wireDelivery() {
  $('btnDeliver').addEventListener('click', openDeliverPop);
  if (!hasShell()) return;
  const upd = $('btnCheckUpdate');
  if (upd) upd.addEventListener('click', () => checkUpdate(upd));
  const listen = window.morvixShell.listen;
  if (typeof listen !== 'function') return;
  listen('render-progress', (e) => exportRowProgress(e.payload || {}));
  listen('render-done', (e) => onRenderDone(e.payload));
  listen('whisper-progress', (e) => {
    if (!taskCard) return;
    const {percent, text} = whisperProgress(e.payload);
    setTaskProgress(percent, text);
  });
  listen('whisper-ready', (e) => {
    if (pendingWhisperReady) pendingWhisperReady(e.payload);
  });
  listen('transcribe-progress', (e) => {
    if (!taskCard) return;
    const {percent, text} = transcribeProgress(e.payload);
    setTaskProgress(percent, text);
  });
  listen('transcribe-done', (e) => onTranscribeDone(e.payload));
}

pageFlows.push(wireDelivery);
// ---------- end of delivery ----------

if (typeof module === 'object' && module && module.exports) {
  module.exports = {
    outDur, outToSrc, srcToOut, fmt, outCueAt, layoutRuler,
    buildSlicesPayload, etaText, mb, whisperProgress, transcribeProgress, burnFromStored, langFromStored,
    fmtLabel, presetLabel,
  };
} else if (typeof document !== 'undefined') {
  boot();
}

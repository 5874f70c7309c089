'use strict';
const shell = window.morvixShell;
const $ = (id) => document.getElementById(id);
const MIN_SIDE = 32;
let session = null;
let highlighted = null;

// Fixed texts of this page carry <kbd> key caps; anything from outside goes in as plain text.
const HINTS = {
  preparing: '正在准备…',
  noBackend: '后端未连接',
  noSession: '没有选择数据',
  pickWindow: '点击要录制的窗口 · <kbd>Esc</kbd> 取消',
  noWindows: '没有可选的窗口。按 <kbd>Esc</kbd> 取消',
  drag: '按住并拖出要录的区域 · <kbd>Esc</kbd> 取消',
  tooSmall: '区域太小了，重新拖一次 · <kbd>Esc</kbd> 取消',
};
function hint(fixed, plainTail) {
  const el = $('hint');
  el.innerHTML = fixed;
  if (plainTail !== undefined) el.append(document.createTextNode(plainTail));
}

// CSS pixels per physical monitor pixel, read from the stretched still (the window has the
// monitor's physical size, whatever the device pixel ratio says). The image is laid out over the
// whole window before its picture has arrived, so this holds from the first press on.
function shotScale() {
  const img = $('shot');
  const shown = img.getBoundingClientRect().width || window.innerWidth || 1;
  const physical = (session && session.size && session.size[0]) || img.naturalWidth || 1;
  return shown / physical;
}

function layoutWindows() {
  const s = shotScale();
  const [ox, oy] = session.origin;
  for (const box of $('hits').children) {
    const w = box._entry;
    box.style.left = (w.x - ox) * s + 'px';
    box.style.top = (w.y - oy) * s + 'px';
    box.style.width = w.width * s + 'px';
    box.style.height = w.height * s + 'px';
  }
}

// The box under the pointer, or none over the bare desktop, where a click picks nothing.
function highlight(box) {
  if (highlighted && highlighted !== box) highlighted.classList.remove('on');
  highlighted = box;
  if (box) box.classList.add('on');
}

function setupWindows() {
  const list = session.windows || [];
  const hits = $('hits');
  hits.textContent = '';
  // The list is sorted by program and title; the boxes are stacked as the windows are on screen,
  // so a window's box lies above those of the windows it covers.
  const stacking = session.stacking || [];
  const depth = (w) => {
    const at = stacking.indexOf(w.hwnd);
    return at < 0 ? stacking.length : at;
  };
  list.forEach((w) => {
    const box = document.createElement('div');
    box.className = 'hit';
    box._entry = w;
    box.style.zIndex = String(stacking.length + 1 - depth(w));
    const label = document.createElement('div');
    label.className = 'label';
    label.textContent = w.title + ' — ' + (w.app || '');
    box.append(label);
    box.addEventListener('click', () => {
      done({ kind: 'window', title: w.title, app: w.app, width: w.width, height: w.height });
    });
    hits.append(box);
  });
  layoutWindows();
  window.addEventListener('resize', layoutWindows);
  // Whatever lies under the pointer decides, so leaving the windows for the desktop clears it.
  document.addEventListener('mouseover', (e) => highlight(e.target.closest('.hit')));
  document.documentElement.addEventListener('mouseleave', () => highlight(null));
  hint(list.length ? HINTS.pickWindow : HINTS.noWindows);
}

// The pointer is followed from the moment the overlay is on screen, before the session (and so
// the mode) is known and long before the still is: a press made early is kept and becomes the
// drag, or the click, once the mode is set up.
const pointer = { held: false, downAt: null, last: null, up: null };
let area = null; // region mode's handlers, once set up

function watchPointer() {
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault(); // no text selection or image drag: the page keeps the pointer
    pointer.held = true;
    pointer.downAt = pointer.last = { x: e.clientX, y: e.clientY };
    pointer.up = null;
    if (area) area.press(pointer.downAt);
  });
  document.addEventListener('mousemove', (e) => {
    if (!pointer.held) return;
    pointer.last = { x: e.clientX, y: e.clientY };
    if (area) area.move(pointer.last);
  });
  document.addEventListener('mouseup', (e) => {
    if (!pointer.held || e.button !== 0) return;
    pointer.held = false;
    const at = { x: e.clientX, y: e.clientY };
    if (area) area.release(at);
    else pointer.up = at;
  });
}

function setupArea() {
  const box = $('box');
  const size = $('size');
  let start = null;
  const rectTo = (p) => ({
    left: Math.min(start.x, p.x),
    top: Math.min(start.y, p.y),
    width: Math.abs(p.x - start.x),
    height: Math.abs(p.y - start.y),
  });
  const hide = () => {
    box.style.display = 'none';
    size.style.display = 'none';
  };
  const draw = (r) => {
    const s = shotScale();
    Object.assign(box.style, {
      left: r.left + 'px',
      top: r.top + 'px',
      width: r.width + 'px',
      height: r.height + 'px',
    });
    size.textContent = Math.round(r.width / s) + ' × ' + Math.round(r.height / s);
    size.style.left = r.left + 'px';
    size.style.top = Math.max(0, r.top - 26) + 'px';
  };
  hint(HINTS.drag);
  area = {
    press(p) {
      start = p;
      box.style.display = 'block';
      size.style.display = 'block';
      draw(rectTo(p));
    },
    move(p) {
      if (start) draw(rectTo(p));
    },
    release(p) {
      if (!start) return;
      const r = rectTo(p);
      start = null;
      const s = shotScale();
      if (r.width / s < MIN_SIDE || r.height / s < MIN_SIDE) {
        hide();
        hint(HINTS.tooSmall);
        return;
      }
      // Rounding can carry the far edge a pixel past the monitor; the answer stays on it.
      const [mw, mh] = session.size;
      const w = Math.min(Math.round(r.width / s), mw || Infinity);
      const h = Math.min(Math.round(r.height / s), mh || Infinity);
      const x = Math.max(0, Math.min(Math.round(r.left / s), (mw || Infinity) - w));
      const y = Math.max(0, Math.min(Math.round(r.top / s), (mh || Infinity) - h));
      done({ kind: 'region', name: session.monitor_name, x, y, w, h });
    },
  };
  // A drag begun before the page knew its mode: from its press, to where the pointer is now.
  if (pointer.downAt && (pointer.held || pointer.up)) {
    area.press(pointer.downAt);
    area.move(pointer.last);
    if (!pointer.held) area.release(pointer.up);
  }
}

// A click made before the boxes were there goes to the box under it.
function replayEarlyClick() {
  if (pointer.held || !pointer.up) return;
  const at = pointer.up;
  const box = document
    .elementsFromPoint(at.x, at.y)
    .map((el) => el.closest('.hit'))
    .find((el) => el);
  if (box) {
    highlight(box);
    box.click();
  }
}

function done(result) {
  shell.invoke('picker_done', { result }).catch(() => {});
}

// The still comes after the overlay is up: it is drawn when it arrives and changes nothing of a
// drag in progress. An empty answer leaves the dark background and the veil.
async function showStill() {
  const img = $('shot');
  let src = '';
  try {
    const bytes = await shell.invoke('picker_shot');
    if (bytes instanceof ArrayBuffer && bytes.byteLength > 0) {
      src = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    }
  } catch {
    src = session.shot || '';
  }
  if (!src) return;
  img.onload = () => img.classList.add('loaded');
  img.onerror = () => {};
  img.src = src;
}

let started = false;
async function start() {
  if (started) return;
  started = true;
  hint(HINTS.preparing);
  if (!shell) {
    hint(HINTS.noBackend);
    return;
  }
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') shell.invoke('picker_cancel').catch(() => {});
  });
  try {
    session = await shell.invoke('picker_payload');
  } catch (e) {
    hint('读取选择数据失败：', String(e));
    return;
  }
  if (!session) {
    hint(HINTS.noSession);
    return;
  }
  showStill();
  if (session.mode === 'window') {
    setupWindows();
    replayEarlyClick();
  } else {
    setupArea();
  }
}

// A page loaded ahead of time (the shell keeps one ready, unseen) starts when its window is put
// on screen; any other starts at once.
watchPointer();
if (new URLSearchParams(location.search).has('ahead') && shell) {
  shell.listen('page-open', () => start());
} else {
  start();
}

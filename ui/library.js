// The take library: the cards of the recent takes, choosing one, and a card's context menu.
import { CMD, hasShell, invoke } from './bridge.js';
import { $, clamp, el, errText, folderOf, toast } from './dom.js';
import { openPreview } from './editor.js';
import { deliverTakeTo } from './delivery.js';
import { state } from './state.js';

// What the list says while it holds no card.
const NOTE = {
  empty: ['还没有录制', '点「录制屏幕」或按 Ctrl+Shift+R 录第一条'],
  noShell: ['后端未连接，读不到项目', ''],
  failed: ['读不到项目', ''],
};

let ctxMenu = null;

function setNote([title, sub]) {
  $('projectsNote').replaceChildren(el('div', { class: 'note-title' }, title), el('div', {}, sub));
}

function projectCard(path, name, sub) {
  const card = el(
    'div',
    { class: 'project' },
    el('div', { class: 'thumb' }),
    el('div', { class: 'meta' }, el('div', { class: 'name' }, name), el('div', { class: 'sub' }, sub)),
  );
  card.dataset.name = name == null ? '' : String(name);
  if (path) card.dataset.path = path;
  card.addEventListener('click', () => selectProject(card));
  return card;
}

function projectSub(entry) {
  return (entry.has_export ? '已导出' : '未导出') + ' · ' + (Number(entry.seconds) || 0).toFixed(1) + 's';
}

export async function loadRecentProjects() {
  if (!hasShell()) {
    setNote(NOTE.noShell);
    return;
  }
  let list;
  try {
    list = await invoke(CMD.listProjects);
  } catch (e) {
    setNote(NOTE.failed);
    toast('项目加载失败：' + errText(e), 8000);
    return;
  }
  // The note shows only while the list holds no card.
  setNote(NOTE.empty);
  if (!Array.isArray(list)) return;
  const box = $('projects');
  box.replaceChildren();
  if (!list.length) return;
  for (const entry of list) {
    const card = projectCard(entry.path, entry.name, projectSub(entry));
    attachContextMenu(card, entry.path);
    box.append(card);
  }
  selectProject(box.firstElementChild);
}

export function addProject(path, name, sub) {
  const card = projectCard(path, name, sub);
  if (path) attachContextMenu(card, path);
  $('projects').prepend(card);
  selectProject(card);
}

export function selectProject(card) {
  for (const c of $('projects').querySelectorAll('.project.on')) c.classList.remove('on');
  card.classList.add('on');
  const name = card.dataset.name || '';
  $('projectName').textContent = name || '未命名';
  const path = card.dataset.path || null;
  state.current = { path, name };
  openPreview(path);
}

function attachContextMenu(card, path) {
  card.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openCtxMenu(e.clientX, e.clientY, [
      ['打开所在文件夹', () => openTakeFolder(path)],
      ['导出到…', () => deliverTakeTo(path)],
    ]);
  });
}

function openTakeFolder(path) {
  if (!hasShell()) return;
  invoke(CMD.openPath, { path: folderOf(path) }).catch((e) => console.warn('open_path:', errText(e)));
}

function openCtxMenu(x, y, items) {
  closeCtxMenu();
  const menu = el(
    'div',
    { class: 'ctx-menu' },
    ...items.map(([label, act]) =>
      el(
        'button',
        {
          class: 'ctx-item',
          onclick: () => {
            closeCtxMenu();
            act();
          },
        },
        label,
      ),
    ),
  );
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = clamp(x, 0, Math.max(0, window.innerWidth - r.width)) + 'px';
  menu.style.top = clamp(y, 0, Math.max(0, window.innerHeight - r.height)) + 'px';
  ctxMenu = menu;
}

export function closeCtxMenu() {
  if (ctxMenu) ctxMenu.remove();
  ctxMenu = null;
}

export function wireLibrary() {
  for (const card of $('projects').querySelectorAll('.project')) {
    card.addEventListener('click', () => selectProject(card));
  }
  document.addEventListener('click', closeCtxMenu);
}

// Small page helpers every flow shares: lookups, the one element builder and the notice.

export function $(id) {
  return document.getElementById(id);
}

// The one element builder: strings become text nodes, never markup; only functions become handlers.
export function el(tag, attrs, ...children) {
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

export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function clamp(v, lo, hi) {
  return Math.min(Math.max(v, lo), hi);
}

export function pct(part, total) {
  return total > 0 ? (part / total) * 100 + '%' : '0%';
}

export function markOn(buttons, chosen) {
  for (const b of buttons) b.classList.toggle('on', b === chosen);
}

export function overlayShown() {
  return ['recSetup', 'recCountdown', 'recPill'].some((id) => {
    const n = $(id);
    return n && !n.hidden;
  });
}

export function isTextEntry(node) {
  if (!node || node.nodeType !== 1) return false;
  if (node.isContentEditable) return true;
  return !!node.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])');
}

let toastTimer = 0;

export function toast(message, duration = 3200, action) {
  const box = $('toast');
  box.replaceChildren(el('span', { class: 'toast-text' }, message));
  if (action && action.label) {
    box.append(el('button', { onclick: () => action.onClick && action.onClick() }, action.label));
  }
  box.classList.add('on');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove('on'), duration);
}

export function folderOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : path;
}

/*
 * Builds the script text that joins a page to the program. bridge_script completes the constant
 * script with the version, and event_script makes the short calls that hand events to the
 * listeners that script holds. Both pass their values through js_string_literal, so these enter
 * the script only as quoted text. Requests go the other way, as POSTs from the page to the morvix
 * scheme.
 */
#include "shell/bridge.h"

#include "morvix/json/writer.h"
#include "shell/scheme.h"

namespace morvix::shell {

namespace {

// The early return keeps the first bridge and its listeners when the script runs twice in one
// page. Each listen call wraps its handler in a new entry, so a handler added twice is called
// twice and each remover takes out only its own entry. deliver walks a copy of the set, so
// handlers may add or remove listeners meanwhile.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.morvixShell) return;
  const listeners = new Map();
  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message ? e.message : e));
  async function post(path, body, type) {
    let r;
    try {
      r = await fetch('morvix://app/' + path, {
        method: 'POST',
        headers: {'X-Morvix-IPC': '1', 'Content-Type': type},
        body,
      });
    } catch (e) {
      throw asText(e);
    }
    if (!r.ok) throw await r.text();
    if ((r.headers.get('Content-Type') || '').startsWith('application/octet-stream')) return r.arrayBuffer();
    const text = await r.text();
    return text === '' ? null : JSON.parse(text);
  }
  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return post('__ipc/' + encodeURIComponent(cmd), args, 'application/octet-stream');
    }
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return post('__ipc/' + encodeURIComponent(cmd), body, 'application/json');
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = {handler};
    listeners.get(event).add(entry);
    return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(entry); });
  }
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { payload = null; }
    for (const entry of Array.from(set)) {
      try { entry.handler({event, payload}); } catch (e) { console.error(e); }
    }
  }
  const op = (name) => () => post('__shell/' + name, '{}', 'application/json');
  const startDragging = op('start_dragging');
  // A press on a drag region (not on one of its controls) moves the window while it is held.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]')) return;
    if (e.target.closest('button, input, select, textarea, a, label, [contenteditable], [data-no-drag]')) return;
    startDragging().catch(() => {});
  }, true);
  const version = @VERSION@;
  Object.defineProperty(window, 'morvixShell', {
    value: Object.freeze({
      invoke,
      listen,
      win: Object.freeze({minimize: op('minimize'), toggleMaximize: op('toggle_maximize'), close: op('close'), startDragging}),
      version: () => version,
      __event: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

// A JSON string is a script string literal too (U+2028 and U+2029 included, since ES2019).
std::string js_string_literal(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string bridge_script() {
  std::string s(kBridge);
  const std::string_view mark = "@VERSION@";
  // The literal brings its own quotes, so the mark stands bare in the script. The mark must stay
  // there: without it find gives npos and replace throws std::out_of_range.
  s.replace(s.find(mark), mark.size(), js_string_literal(kVersion));
  return s;
}

// The payload is quoted a second time and parsed again by deliver: {"ok":true} travels as
// "{\"ok\":true}". The leading test makes the script do nothing in a page without the bridge.
std::string event_script(std::string_view name, std::string_view payload_json) {
  return "window.morvixShell&&window.morvixShell.__event(" + js_string_literal(name) + "," +
         js_string_literal(payload_json) + ");";
}

}  // namespace morvix::shell

// The script every page gets before its own: window.morvixShell, the pages' one way to the
// program. invoke(cmd, args) POSTs to morvix://app/__ipc/<cmd> and resolves with the JSON answer
// (an ArrayBuffer for a bytes answer) or rejects with the error text as a plain string;
// listen(name, handler) resolves with a function that removes the handler, which gets
// {event, payload}; win.* are the window's own buttons; version() is the program's version.
#pragma once

#include <string>
#include <string_view>

namespace morvix::shell {

std::string bridge_script();

// `text` (UTF-8; invalid sequences become U+FFFD) as a script string literal.
std::string js_string_literal(std::string_view text);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace morvix::shell

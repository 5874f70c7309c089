// The morvix:// scheme as a unit: which requests get a page file, reach the dispatcher or a window
// operation, and which are refused; the hot-key text; the strings handed to the page.
#include "shell/scheme.h"

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/hotkey.h"

namespace morvix::shell {
namespace {

// Each row spoils one thing in an otherwise good request, so the expected status shows which check
// refused it. A request is its method, its URL, the value of the shell's own header and the
// Origin, in that order.
TEST(Scheme, RoutesOnlyOurOwnCallsAndListedFiles) {
  using K = Route::Kind;
  // A command must carry the header with exactly "1"; "true" is refused with 403 just as a missing
  // header is. Page files need neither header nor origin, so their rows pass none for both.
  const std::optional<std::string_view> yes = "1", ours = kOrigin, none = std::nullopt;
  struct Case {
    const char* name;
    SchemeRequest req;
    K kind;
    int status;
    // The decoded name without prefix or query: a listed page file, a command, a window operation
    // or a path under the data folder. Refused rows leave it empty because it is not compared for
    // them.
    std::string route_name;
  };
  // Escapes are decoded before the lookup: index%2Ehtml becomes index.html and is found. A cut
  // escape such as %2, or one that yields a NUL, makes the request malformed, so the answer is 400
  // and not the 404 of an unlisted name. A wrong method gives 405 even when header and origin are
  // right, and a missing header or foreign origin gives 403.
  const Case cases[] = {
      {"page", {"GET", "morvix://app/index.html", none, none}, K::File, 200, "index.html"},
      {"root is the index", {"GET", "morvix://app/", none, none}, K::File, 200, "index.html"},
      {"query and fragment ignored",
       {"GET", "morvix://app/index.html?v=12#top", none, none},
       K::File,
       200,
       "index.html"},
      {"escaped name", {"GET", "morvix://app/index%2Ehtml", none, none}, K::File, 200, "index.html"},
      {"unlisted file", {"GET", "morvix://app/nope.js", none, none}, K::Refused, 404, ""},
      {"no parent folders", {"GET", "morvix://app/../CMakeLists.txt", none, none}, K::Refused, 404, ""},
      {"source tree is not served", {"GET", "morvix://app/ui/index.html", none, none}, K::Refused, 404, ""},
      {"icons are not pages", {"GET", "morvix://app/32x32.png", none, none}, K::Refused, 404, ""},
      {"other host", {"GET", "morvix://other/index.html", none, none}, K::Refused, 404, ""},
      {"broken escape", {"GET", "morvix://app/index%2", none, none}, K::Refused, 400, ""},
      {"NUL escape", {"GET", "morvix://app/index.html%00.js", none, none}, K::Refused, 400, ""},
      {"POST to a file", {"POST", "morvix://app/index.html", yes, ours}, K::Refused, 405, ""},
      {"command", {"POST", "morvix://app/__ipc/list_projects", yes, ours}, K::Command, 200, "list_projects"},
      {"command with query",
       {"POST", "morvix://app/__ipc/list_projects?x=1", yes, ours},
       K::Command,
       200,
       "list_projects"},
      {"command by GET", {"GET", "morvix://app/__ipc/list_projects", yes, ours}, K::Refused, 405, ""},
      {"command without header",
       {"POST", "morvix://app/__ipc/list_projects", none, ours},
       K::Refused,
       403,
       ""},
      {"command with wrong header",
       {"POST", "morvix://app/__ipc/list_projects", "true", ours},
       K::Refused,
       403,
       ""},
      {"command from a foreign origin",
       {"POST", "morvix://app/__ipc/list_projects", yes, "http://127.0.0.1"},
       K::Refused,
       403,
       ""},
      {"command without origin",
       {"POST", "morvix://app/__ipc/list_projects", yes, none},
       K::Refused,
       403,
       ""},
      {"command without name", {"POST", "morvix://app/__ipc/", yes, ours}, K::Refused, 404, ""},
      {"window operation",
       {"POST", "morvix://app/__shell/minimize", yes, ours},
       K::WindowOp,
       200,
       "minimize"},
      {"unknown window operation",
       {"POST", "morvix://app/__shell/fullscreen", yes, ours},
       K::Refused,
       404,
       ""},
      {"window operation from a foreign origin",
       {"POST", "morvix://app/__shell/close", yes, "null"},
       K::Refused,
       403,
       ""},
      // The path is decoded here; the shell confines it to the data folder when it opens it.
      {"data file",
       {"GET", "morvix://app/__file/projects/1700000000/preview%20x.mp4", none, none},
       K::DataFile,
       200,
       "projects/1700000000/preview x.mp4"},
      {"data file by POST", {"POST", "morvix://app/__file/projects/a.mp4", yes, ours}, K::Refused, 405, ""},
      {"data file without path", {"GET", "morvix://app/__file/", none, none}, K::Refused, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = route_request(c.req);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status);
    if (c.kind != K::Refused) {
      EXPECT_EQ(r.name, c.route_name);
    } else {
      // A refusal has to explain itself to whoever reads the answer, but its wording is left free
      // here.
      EXPECT_FALSE(r.text.empty());
    }
  }
}

// Both ends of a range are inclusive, as in HTTP, so bytes=100-199 is 100 bytes and the last byte
// of a 1000-byte file is 999.
TEST(Scheme, RangeHeadersGiveOneStretchOrTheWholeFile) {
  using K = ByteRange::Kind;
  struct Case {
    std::optional<std::string_view> header;
    uint64_t size;
    K kind;
    // Compared only when a part is expected; the zeros in the other rows are fillers.
    uint64_t first, last;
  };
  // A suffix range counts from the end: -100 of 1000 starts at 1000 - 100 = 900, and -5000 is cut
  // to the whole file but still answers as a part. A start at or past the size, a suffix of zero
  // bytes and any range of an empty file are unsatisfiable. Headers that can't be read as one
  // range, such as 5-1 or another unit, are ignored and give the whole file.
  const Case cases[] = {
      {std::nullopt, 1000, K::Whole, 0, 0},
      {"bytes=0-", 1000, K::Part, 0, 999},
      {"bytes=100-199", 1000, K::Part, 100, 199},
      {"bytes=900-5000", 1000, K::Part, 900, 999},  // the end is clamped
      {"bytes=999-999", 1000, K::Part, 999, 999},
      {"bytes=-100", 1000, K::Part, 900, 999},
      {"bytes=-5000", 1000, K::Part, 0, 999},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},  // several ranges: the whole file
      {"items=0-1", 1000, K::Whole, 0, 0},
      {"bytes=5-1", 1000, K::Whole, 0, 0},
      {"bytes=x-1", 1000, K::Whole, 0, 0},
      {"bytes=-", 1000, K::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    // The header may be absent, so the trace substitutes a label instead of reading an empty
    // optional.
    SCOPED_TRACE(std::string(c.header.value_or("(none)")) + " of " + std::to_string(c.size));
    ByteRange r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Part) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(Scheme, FilesCarryTheirTypeWithCharsetForTexts) {
  Route page = route_request({"GET", "morvix://app/index.html", std::nullopt, std::nullopt});
  ASSERT_EQ(page.kind, Route::Kind::File);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The routed body must equal what the page lookup returns for the same name, so routing neither
  // alters nor cuts the file.
  EXPECT_EQ(page.body, *find_page_file("index.html"));
  EXPECT_NE(page.body.find("<html"), std::string_view::npos);
  // The type comes from the ending of the name, folders included in the path or not. The match is
  // case-sensitive: x.HTML gets the generic binary type, as does a name with no ending. Only text
  // types carry a charset.
  const std::pair<const char*, const char*> types[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"a/b.json", "application/json; charset=utf-8"},
      {"assets/preview-sample.jpg", "image/jpeg"},
      {"x.png", "image/png"},
      {"noext", "application/octet-stream"},
      {"x.HTML", "application/octet-stream"},
  };
  for (auto [path, type] : types) EXPECT_EQ(content_type_for(path), type) << path;
  ASSERT_TRUE(find_icon("32x32.png"));
  // A PNG file starts with the byte 0x89 followed by the letters PNG, so the check skips one byte.
  EXPECT_EQ(find_icon("32x32.png")->substr(1, 3), "PNG");
}

TEST(Scheme, PickerPagesCallOnlyThePickerCommands) {
  // These are closed to the main window as well, so the two windows' commands do not overlap.
  const char* picker_only[] = {"picker_payload", "picker_shot", "picker_done", "picker_cancel"};
  for (const char* c : picker_only) {
    EXPECT_TRUE(command_allowed("picker", c)) << c;
    EXPECT_FALSE(command_allowed("main", c)) << c;
  }
  // For the picker the rule is a list of what is allowed; for main it is a list of what is not.
  // That is why the unknown command "nope" passes for main: this check does not tell whether a
  // command exists.
  for (const char* c : {"list_projects", "open_picker", "stop_record", "nope"}) {
    EXPECT_FALSE(command_allowed("picker", c)) << c;
    EXPECT_TRUE(command_allowed("main", c)) << c;
  }
}

TEST(Scheme, OriginIsSchemeAndHost) {
  EXPECT_EQ(origin_of("morvix://app/index.html?x"), "morvix://app");
  EXPECT_EQ(origin_of("morvix://app"), "morvix://app");
  // An address without a host has no origin, which is kept apart from an empty one.
  EXPECT_EQ(origin_of("about:blank"), std::nullopt);
  EXPECT_NE(origin_of("morvix://app.evil/x"), std::optional<std::string>("morvix://app"));
}

TEST(HotKeyText, ReadsModifiersAndOneKey) {
  auto hk = parse_hotkey("ctrl+shift+r");
  ASSERT_TRUE(hk) << hk.error().message();
  // The flags stand for ctrl, shift, alt and a fourth modifier left off in both samples; the key
  // follows with the case it was written in.
  EXPECT_EQ(*hk, (HotKey{true, true, false, false, "r"}));
  auto f5 = parse_hotkey("Control+Alt+F5");
  ASSERT_TRUE(f5);
  EXPECT_EQ(*f5, (HotKey{true, false, true, false, "F5"}));
  // Refused in turn: no text, modifiers without a key, an empty part at the end or in the middle,
  // a modifier given twice, two keys, an unknown modifier, a key of two letters and a function key
  // out of range.
  for (const char* bad : {"", "ctrl+shift", "ctrl+shift+", "ctrl++r", "ctrl+ctrl+r", "ctrl+r+s", "hyper+r",
                          "ctrl+shift+rr", "F25"}) {
    EXPECT_FALSE(parse_hotkey(bad)) << bad;
  }
}

TEST(BridgeText, StringsReachTheScriptUnchanged) {
  EXPECT_EQ(js_string_literal("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  // The payload is quoted a second time, so the page receives JSON text and not an object. The
  // leading test of window.morvixShell makes the script do nothing on a page where the bridge is
  // absent.
  EXPECT_EQ(event_script("render-done", "{\"ok\":true}"),
            R"(window.morvixShell&&window.morvixShell.__event("render-done","{\"ok\":true}");)");
  std::string bridge = bridge_script();
  // The expected version is spelled out, so this line has to change together with the version the
  // bridge reports.
  EXPECT_NE(bridge.find("const version = \"0.3.0\";"), std::string::npos);
  EXPECT_EQ(bridge.find("@VERSION@"), std::string::npos);
}

}  // namespace
}  // namespace morvix::shell

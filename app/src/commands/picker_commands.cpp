#include "commands/picker_commands.h"

#include <chrono>
#include <memory>
#include <thread>

#include "commands/desktop_commands.h"
#include "commands/dispatcher.h"
#include "commands/hooks.h"
#include "morvix/common/text.h"
#include "morvix/json/writer.h"
#include "morvix/platform/backend.h"
#include "morvix/platform/windows.h"
#include "morvix/screenshot.h"

namespace morvix::commands {

namespace {

// The main window comes back so the caller's error can be seen.
std::unexpected<Error> fail_with_main_back(App& app, std::string message) {
  (void)app.show(kMainWindow);
  (void)app.focus(kMainWindow);
  return fail(std::move(message));
}

// Sets the still of `session` and, when it is there, the `shot` of whatever session the slot holds
// now: an overlapping open may have replaced ours.
void publish_still(AppState& state, const std::shared_ptr<PickerStill>& still, std::string jpeg) {
  std::string url = jpeg.empty() ? std::string() : jpeg_data_url(jpeg);
  state.picker_session.with([&](auto& slot) {
    if (!slot) return;
    auto updated = std::make_shared<PickerSession>(*slot);
    updated->shot = std::move(url);
    slot = std::move(updated);
  });
  still->set(std::move(jpeg));
}

Status open_picker(Context& ctx, std::string mode, std::string monitor) {
  App& app = *ctx.app;
  const std::vector<capture::MonitorEntry> monitors = capture::list_monitors();
  if (monitors.empty()) return fail(std::string(kMsgNoMonitors));
  const capture::MonitorEntry chosen = choose_monitor(monitors, monitor);

  auto session = std::make_shared<PickerSession>();
  session->mode = std::move(mode);
  session->origin = {chosen.x, chosen.y};
  session->size = {chosen.width, chosen.height};
  session->monitor_name = chosen.name;
  capture::WindowCandidates windows = capture::collect_windows();
  session->windows = std::move(windows.listed);
  session->stacking = std::move(windows.stacking);
  const std::shared_ptr<PickerStill> still = session->still;
  ctx.state().picker_session.with([&](auto& slot) { slot = session; });

  if (!app.has_window(kMainWindow)) return fail(std::string(kMsgNoMainWindow));
  std::optional<uint64_t> main_id;
  if (auto id = app.native_handle(kMainWindow)) main_id = *id;
  (void)app.hide(kMainWindow);

  // The desktop's pixels are read first, while nothing of ours covers the monitor (the main
  // window has left it): a still read with the overlay up would have to be rebuilt whole from the
  // windows beneath it. Turning the pixels into the JPEG waits for nobody: the overlay goes up and
  // takes input meanwhile, and its page draws the still when it comes.
  auto pixels = ctx.run_blocking([&chosen, main_id] { return grab_picker_pixels(chosen, main_id); });
  if (!pixels) {
    still->set({});
    return fail_with_main_back(app, std::string(kMsgShotAborted) + pixels.error().message());
  }
  AppHandle handle = ctx.app;
  auto image = std::make_shared<std::optional<screenshot::RgbaImage>>(std::move(*pixels));
  auto started = start_job_thread(handle, [handle, still, image] {
    std::string jpeg;
    try {
      jpeg = encode_picker_still(std::move(*image));
    } catch (...) {
      jpeg.clear();  // the page goes on without the still
    }
    publish_still(handle->state(), still, std::move(jpeg));
  });
  if (!started) publish_still(ctx.state(), still, encode_picker_still(std::move(*image)));

  if (app.has_window(kPickerWindow)) {
    (void)app.close(kPickerWindow);
    (void)ctx.run_blocking([&app] { wait_picker_closed(app); });
  }

  App::WindowSpec spec;
  spec.label = kPickerWindow;
  spec.page = kPickerPage;
  spec.title = kPickerTitle;
  spec.bounds = App::WindowSpec::Bounds{chosen.x, chosen.y, static_cast<int>(chosen.width),
                                        static_cast<int>(chosen.height)};
  spec.keep_above = true;
  spec.skip_taskbar = true;
  if (auto built = app.build_window(spec); !built)
    return fail_with_main_back(app, std::string(kMsgBuildPicker) + built.error().message());
  // Again once mapped: a window manager may have placed it by its own rules.
  (void)app.set_bounds(kPickerWindow, spec.bounds->x, spec.bounds->y, spec.bounds->width,
                       spec.bounds->height);
  (void)app.keep_above(kPickerWindow, true);
  (void)app.skip_taskbar(kPickerWindow, true);
  (void)app.focus(kPickerWindow);
  return {};
}

Result<Reply> picker_payload(Context& ctx) {
  auto session = ctx.state().picker_session.with([](auto& slot) { return slot; });
  if (!session) return Reply::null();
  return Reply::json_text(write_picker_session(*session));
}

Status only_from_picker(const Context& ctx) {
  if (ctx.window == kPickerWindow) return {};
  return fail(fill_placeholders(kMsgNotFromPicker, {ctx.command, ctx.window}));
}

Status finish_picker(Context& ctx, const Json& result) {
  MORVIX_TRY(only_from_picker(ctx));
  App& app = *ctx.app;
  close_picker(app);
  if (app.has_window(kMainWindow)) emit_picker_result(app, result);
  return {};
}

// The still of the session the overlay shows, as JPEG bytes, once it has been taken; null when
// none could be.
Result<Reply> picker_shot(Context& ctx) {
  MORVIX_TRY(only_from_picker(ctx));
  auto session = ctx.state().picker_session.with([](auto& slot) { return slot; });
  if (!session || !session->still) return Reply::null();
  auto jpeg = ctx.run_blocking([still = session->still] { return still->wait(kShotWait); });
  if (!jpeg || !*jpeg || (*jpeg)->empty()) return Reply::null();
  return Reply::bytes(std::move(**jpeg));
}

Status picker_done(Context& ctx, Json result) { return finish_picker(ctx, result); }
Status picker_cancel(Context& ctx) { return finish_picker(ctx, Json(nullptr)); }

}  // namespace

std::string write_picker_session(const PickerSession& s) {
  json::JsonWriter w;
  w.begin_object();
  w.key("mode").value(s.mode);
  w.key("origin").begin_array().value(s.origin.first).value(s.origin.second).end_array();
  w.key("size").begin_array().value(s.size.first).value(s.size.second).end_array();
  w.member("monitor_name", s.monitor_name).member("shot", s.shot);
  w.end_object();
  std::string out = w.take();
  out.pop_back();  // the closing brace: the window list is written by its own writer
  out += ",\"windows\":";
  write_window_list(s.windows, out);
  json::JsonWriter stacking;
  stacking.begin_array();
  for (int64_t id : s.stacking) stacking.value(id);
  stacking.end_array();
  out += ",\"stacking\":";
  out += stacking.str();
  out += '}';
  return out;
}

const capture::MonitorEntry& choose_monitor(const std::vector<capture::MonitorEntry>& monitors,
                                            std::string_view name) {
  for (const auto& m : monitors)
    if (m.name == name) return m;
  return monitors.front();
}

std::optional<screenshot::RgbaImage> grab_picker_pixels(const capture::MonitorEntry& monitor,
                                                        std::optional<uint64_t> hidden) {
  // Looking, not a fixed wait: the window manager usually takes the window away within a few ms,
  // and every ms here is one the user waits for the overlay.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShotDelayMs);
  std::unique_ptr<platform::WindowProvider> windows;
  if (hidden) windows = platform::backend().windows();
  while (std::chrono::steady_clock::now() < deadline) {
    if (windows && !windows->is_visible(*hidden)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(windows ? kShotLookGapMs : kShotDelayMs));
  }
  auto image = screenshot::grab_screen_rect(monitor.x, monitor.y, monitor.width, monitor.height);
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::string encode_picker_still(std::optional<screenshot::RgbaImage> pixels) {
  if (!pixels) return {};
  auto jpeg = screenshot::encode_jpeg(*pixels, kPickerStillWidth);
  if (!jpeg) return {};
  return std::string(jpeg->begin(), jpeg->end());
}

void PickerStill::set(std::string jpeg) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (ready_) return;
    jpeg_ = std::move(jpeg);
    ready_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> PickerStill::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_);
  if (!cv_.wait_for(lock, limit, [&] { return ready_; })) return std::nullopt;
  return jpeg_;
}

void wait_picker_closed(App& app) {
  for (int i = 0; i < kCloseLookups; ++i) {
    if (!app.has_window(kPickerWindow)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCloseLookupGapMs));
  }
}

void close_picker(App& app) {
  if (app.has_window(kMainWindow)) {
    (void)app.show(kMainWindow);
    (void)app.focus(kMainWindow);
  }
  if (app.has_window(kPickerWindow)) (void)app.close(kPickerWindow);
}

void emit_picker_result(App& app, const Json& result) { emit(app, kPickerResultEvent, result); }

void register_picker_commands(Dispatcher& d) {
  d.add_async("open_picker", open_picker, arg<std::string>("mode"), arg<std::string>("monitor"));
  d.add_sync("picker_payload", picker_payload);
  d.add_async("picker_shot", picker_shot);
  d.add_sync("picker_done", picker_done, arg<Json>("result"));
  d.add_sync("picker_cancel", picker_cancel);
}

}  // namespace morvix::commands

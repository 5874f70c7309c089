// A portal stream's pictures through libpipewire: a thread of its own iterates a PipeWire loop
// connected through the portal's remote, agrees on shared-memory buffers in a 32-bit RGB format
// with header, crop and cursor metadata, and hands each picture over as it comes (the compositor
// sends one only when the screen changed).
#include "platform/linux/wayland/stream_capture.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "morvix/common/clock.h"
#include "morvix/common/text.h"

// PipeWire's headers are C: their initialiser macros name fields out of order for C++.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

namespace morvix::platform::wayland {

namespace msg = capture_messages;

namespace {

// How often the loop looks at its clock while nothing happens.
constexpr int kIdleWaitMs = 50;
// Longest cursor side, in pixels, that on_param's metadata range allows for; at 4 bytes a pixel
// that is 1024 * 1024 * 4 = 4194304 bytes of bitmap besides the two structs.
constexpr uint32_t kMaxCursorSide = 1024;

std::mutex g_cursor_mutex;
// One slot for the whole process, written on a capture thread and read through latest_cursor,
// hence the mutex. It is empty until a buffer brings a valid position after the last
// forget_cursor.
std::optional<CursorReport> g_cursor;

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

void publish_cursor(int32_t x, int32_t y) {
  std::lock_guard lock(g_cursor_mutex);
  g_cursor = CursorReport{x, y};
}

// True when the bytes lie red first, so hand_over must swap red and blue. The other two formats
// open() offers already lie blue first and pass through without a copy.
bool rgb_order(uint32_t format) { return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA; }

// Everything the capture thread owns; built, used and torn down on that thread.
class Pipe {
 public:
  Pipe(std::shared_ptr<const PortalStream> source, FrameHandler handler, CaptureOptions options,
       bool stand_in)
      : source_(std::move(source)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        stand_in_(stand_in) {}
  // The PipeWire listeners and the closed watch hold a raw `this`, so the object must stay where
  // it was built.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Takes down whatever open() got to, so each handle is checked for null. The closed watch goes
  // first because its callback uses `this` from the D-Bus thread. Then users go before what they
  // use: stream and registry before the core, the core before the context, and the loop last.
  ~Pipe() {
    if (closed_watch_ != 0) source_->remove_on_closed(closed_watch_);
    if (stream_ != nullptr) {
      pw_stream_disconnect(stream_);
      pw_stream_destroy(stream_);
    }
    if (registry_ != nullptr) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) {
      if (wake_ != nullptr) pw_loop_destroy_source(loop_, wake_);
      pw_loop_destroy(loop_);
    }
  }

  // Builds the chain loop, context, core, registry, stream, each made from the one before. A
  // failure returns at once and leaves the partial chain to the destructor. Nothing is received
  // yet: pictures come only when run() iterates the loop.
  Status open() {
    init_pipewire();
    loop_ = pw_loop_new(nullptr);
    if (loop_ == nullptr) return fail(fill_placeholders(msg::kPipeWireFailed, {"pw_loop_new"}));
    // The callback is empty on purpose: signalling the event only has to make pw_loop_iterate
    // return early. If the event could not be made, wake() does nothing and the loop still looks
    // up after kIdleWaitMs.
    wake_ = pw_loop_add_event(
        loop_, [](void*, uint64_t) {}, nullptr);
    context_ = pw_context_new(loop_, nullptr, 0);
    if (context_ == nullptr) return fail(fill_placeholders(msg::kPipeWireFailed, {"pw_context_new"}));
    const int fd = source_->dup_remote();
    if (fd < 0) return fail(fill_placeholders(msg::kPipeWireFailed, {"no remote"}));
    // The connection takes over the descriptor and closes it itself, also on error, so there is no
    // close() here.
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_ == nullptr) return fail(fill_placeholders(msg::kPipeWireFailed, {std::strerror(errno)}));
    // PipeWire keeps a pointer to the table and does not copy it, so it must be static. The
    // lambdas capture nothing, as C function pointers require; the Pipe reaches them through the
    // data argument.
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Pipe*>(data);
        // The core itself failing is the remote gone: the desktop ended the stream.
        if (id == PW_ID_CORE) self->ended(message != nullptr ? message : spa_strerror(res));
      };
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    // The desktop ending the stream removes its node; the stream itself only pauses then.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) return fail(fill_placeholders(msg::kPipeWireFailed, {"pw_core_get_registry"}));
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = [](void* data, uint32_t id) {
        auto* self = static_cast<Pipe*>(data);
        if (id == self->source_->node()) self->ended("node removed");
      };
      return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    stream_ = pw_stream_new(core_, "morvix-capture",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) return fail(fill_placeholders(msg::kPipeWireFailed, {"pw_stream_new"}));
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<Pipe*>(data)->on_state(state, error);
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<Pipe*>(data)->on_param(id, param);
      };
      e.process = [](void* data) { static_cast<Pipe*>(data)->on_process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
                  size_max = SPA_RECTANGLE(16384, 16384);
    // A minimum rate of 0/1 admits a stream of variable rate, which suits a compositor that sends
    // only on change.
    spa_fraction rate_default = SPA_FRACTION(60, 1), rate_min = SPA_FRACTION(0, 1),
                 rate_max = SPA_FRACTION(60, 1);
    const spa_pod* params[1];
    // The first of the five format ids is the default and is repeated among the four real
    // alternatives. The pod lives in `buffer` on the stack, so it must be used before this
    // function returns.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    // MAP_BUFFERS is what makes hand_over find a readable pointer in a buffer's data. Without the
    // RT_PROCESS flag, process callbacks run in the loop that run() iterates, so they share this
    // object's fields with the other callbacks without a lock.
    const int r = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, source_->node(),
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (r < 0) return fail(fill_placeholders(msg::kPipeWireFailed, {spa_strerror(r)}));
    // Registered last, so a failed open() leaves no watch behind. The callback may come on the
    // D-Bus thread and therefore only wakes the loop; run() reads closed() itself and ends the
    // capture on its own thread.
    closed_watch_ = source_->on_closed([this] { wake(); });
    // Drops the position an earlier capture left, so latest_cursor stays empty until this stream
    // reports one.
    forget_cursor();
    return {};
  }

  Status run(const std::atomic<bool>& halt) {
    pw_loop_enter(loop_);
    while (!halt.load() && !done_) {
      if (source_->closed()) ended("session closed");
      if (done_) break;
      pw_loop_iterate(loop_, kIdleWaitMs);
      maybe_stand_in();
    }
    pw_loop_leave(loop_);
    return std::move(result_);
  }

  // The one method other threads call: stop() and the closed watch. It touches nothing but the
  // loop's event.
  void wake() {
    if (loop_ != nullptr && wake_ != nullptr) pw_loop_signal_event(loop_, wake_);
  }

 private:
  // Several signs of the end can arrive for one stream, such as a removed node and a closed
  // session; done_ lets the first through and drops the rest. result_ stays untouched, so an ended
  // source is no failure. on_source_ended runs on the capture thread and must not call stop(),
  // which would have the thread join itself.
  void ended(const char*) {
    if (done_) return;
    done_ = true;
    if (options_.on_source_ended) options_.on_source_ended();
  }

  void on_state(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
    // Being unconnected is also the state before a stream starts, so it counts as an end only
    // after streaming was reached. An error counts at any time.
    if (state == PW_STREAM_STATE_ERROR || (streamed_ && state == PW_STREAM_STATE_UNCONNECTED))
      ended(error != nullptr ? error : "stream ended");
  }

  // Takes the format agreed on and answers with the buffers and metadata wanted for it. It may run
  // again, for example when the size changes; later buffers are then read by the new format. A
  // null param leaves the last format in place.
  void on_param(uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint32_t media = 0, sub = 0;
    if (spa_format_parse(param, &media, &sub) < 0 || media != SPA_MEDIA_TYPE_video ||
        sub != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    format_ = info;
    // Starts the wait that maybe_stand_in measures.
    formatted_at_ = qpc_now();
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[4];
    // Four buffers are preferred, from 2 to 16 accepted. The data types are a bit mask; DMA-BUF is
    // left out because hand_over reads the pixels with the CPU.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    // Room for the cursor struct, the bitmap struct and a square of 4-byte pixels: side 64 adds 64
    // * 64 * 4 = 16384 bytes to the structs. note_cursor uses only the position, but the size
    // offered has to cover the bitmap as well.
    const auto cursor_size = [](uint32_t side) {
      return static_cast<int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + side * side * 4);
    };
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursor_size(64), cursor_size(1), cursor_size(kMaxCursorSide))));
    pw_stream_update_params(stream_, params, 4);
  }

  // With A, B and C queued, A and B give up their cursor positions and go back, and C is handed
  // over. Each dequeued buffer must be queued again exactly once, or the stream runs out of
  // buffers to fill.
  void on_process() {
    // Only the newest buffer matters: older ones queued behind it go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
      if (newest != nullptr) {
        // Read even from a skipped buffer: it may hold the latest position if the newest one
        // carries none.
        note_cursor(newest->buffer, crop_of(newest->buffer));
        pw_stream_queue_buffer(stream_, newest);
      }
      newest = b;
    }
    if (newest == nullptr) return;
    Status handed = hand_over(newest->buffer);
    // Only after the handler has returned, because the frame may point straight into this buffer's
    // memory.
    pw_stream_queue_buffer(stream_, newest);
    // Keeps the first failure and ends run() without on_source_ended; the error reaches the caller
    // through stop().
    if (!handed && result_) {
      result_ = std::move(handed);
      done_ = true;
    }
  }

  struct Crop {
    uint32_t x = 0, y = 0, width = 0, height = 0;
  };

  // Gives the part of the picture to use, or the whole picture when there is no valid crop. The
  // sums are 64-bit so they cannot overflow: in a picture 1920 wide, x = 1900 with width 100 makes
  // 2000 and falls back to the whole.
  Crop crop_of(spa_buffer* b) const {
    Crop c{0, 0, format_ ? format_->size.width : 0, format_ ? format_->size.height : 0};
    auto* region = static_cast<spa_meta_region*>(
        spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (region == nullptr || !spa_meta_region_is_valid(region)) return c;
    const int64_t x = region->region.position.x, y = region->region.position.y;
    const int64_t w = region->region.size.width, h = region->region.size.height;
    // A crop must lie inside the picture; one that does not is not honoured.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > c.width || y + h > c.height) return c;
    return Crop{uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
  }

  // The position the buffer carries, if any; a buffer without one leaves the last position.
  void note_cursor(spa_buffer* b, const Crop& crop) {
    auto* cursor =
        static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(b, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (cursor == nullptr || !spa_meta_cursor_is_valid(cursor)) return;
    const Rect& area = source_->area();
    // The position counts from the uncropped picture's corner, so the crop's origin comes off and
    // the stream's place on the desktop is added: area.x 1920, position 300 and crop.x 100 give
    // 1920 + 300 - 100 = 2120.
    publish_cursor(static_cast<int32_t>(int64_t(area.x) + cursor->position.x - int64_t(crop.x)),
                   static_cast<int32_t>(int64_t(area.y) + cursor->position.y - int64_t(crop.y)));
  }

  // A buffer without a usable picture is skipped with success; an error comes only from the
  // handler.
  Status hand_over(spa_buffer* b) {
    if (!format_ || b->n_datas < 1) return {};
    const Crop crop = crop_of(b);
    // Before the picture checks, so a buffer that brings no pixels still moves the cursor.
    note_cursor(b, crop);
    auto* header =
        static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return {};
    const spa_data& d = b->datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0 ||
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0)
      return {};  // a buffer that brings only the cursor
    const uint32_t width = format_->size.width, height = format_->size.height;
    const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t(width) * 4;
    const size_t offset = d.chunk->offset;
    if (width == 0 || height == 0 || stride < size_t(width) * 4) return {};
    // The last row needs only its pixels, not its padding: 1920x1080 with a stride of 7936 needs
    // 7936 * 1079 + 7680 = 8570624 bytes. The zero-height check above keeps height - 1 from
    // wrapping.
    const size_t needed = stride * (height - 1) + size_t(width) * 4;
    // The offset is compared first, so the unsigned subtraction cannot wrap. The whole picture
    // must fit, and crop_of keeps crops inside it, so the row reads below stay in bounds.
    if (offset > d.maxsize || d.maxsize - offset < needed || d.chunk->size < needed) return {};
    const uint8_t* pixels = static_cast<const uint8_t*>(d.data) + offset;
    MappedFrame frame;
    frame.width = crop.width;
    frame.height = crop.height;
    if (rgb_order(format_->format)) {
      // The rest of the program reads B, G, R: the rows are reordered into a buffer of ours.
      scratch_.resize(size_t(crop.width) * crop.height * 4);
      for (uint32_t row = 0; row < crop.height; ++row) {
        const uint8_t* src = pixels + (crop.y + row) * stride + size_t(crop.x) * 4;
        uint8_t* dst = scratch_.data() + size_t(row) * crop.width * 4;
        for (uint32_t i = 0; i < crop.width; ++i, src += 4, dst += 4) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
          dst[3] = src[3];
        }
      }
      frame.data = scratch_.data();
      frame.pitch = size_t(crop.width) * 4;
    } else {
      // No copy: the frame starts at the crop's first pixel and keeps the full stride as its
      // pitch. A crop at (100, 50) with stride 7680 starts 50 * 7680 + 400 = 384400 bytes in.
      frame.data = pixels + crop.y * stride + size_t(crop.x) * 4;
      frame.pitch = stride;
    }
    pictures_ = true;
    return call_handler(frame);
  }

  // A compositor that sends no picture while the screen is still (wlroots) gets a black one of
  // the agreed size in its place, so the take can begin; its first real picture follows it.
  void maybe_stand_in() {
    if (!stand_in_ || pictures_ || stood_in_ || done_ || !format_ || formatted_at_ == 0) return;
    if (qpc_now() - formatted_at_ < kStillScreenWaitNs) return;
    stood_in_ = true;
    const uint32_t width = format_->size.width, height = format_->size.height;
    if (width == 0 || height == 0) return;
    scratch_.assign(size_t(width) * height * 4, 0);
    // Every fourth byte, at 3, 7, 11 and so on, is alpha; 255 makes the black opaque.
    for (size_t i = 3; i < scratch_.size(); i += 4) scratch_[i] = 255;
    MappedFrame frame{scratch_.data(), width, height, size_t(width) * 4};
    Status handed = call_handler(frame);
    if (!handed) {
      result_ = std::move(handed);
      done_ = true;
    }
  }

  // The handler is called from within PipeWire's C code, which an exception must not unwind
  // through, so a throw becomes a failed Status.
  Status call_handler(const MappedFrame& frame) {
    try {
      return handler_(frame);
    } catch (const std::exception& e) {
      return fail(fill_placeholders(msg::kHandlerThrew, {e.what()}));
    } catch (...) {
      return fail(fill_placeholders(msg::kHandlerThrew, {"?"}));
    }
  }

  std::shared_ptr<const PortalStream> source_;
  FrameHandler handler_;
  CaptureOptions options_;
  const bool stand_in_;
  pw_loop* loop_ = nullptr;
  spa_source* wake_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  // 0 means no watch is registered.
  uint64_t closed_watch_ = 0;
  std::optional<spa_video_info_raw> format_;
  uint64_t formatted_at_ = 0;
  bool streamed_ = false;
  bool pictures_ = false;
  bool stood_in_ = false;
  // A plain bool suffices, as only the capture thread touches it; other threads ask for an end
  // through the `halt` flag given to run().
  bool done_ = false;
  Status result_;
  std::vector<uint8_t> scratch_;
};

// Owns the capture thread. start() waits until the thread has opened its Pipe or failed, and
// stop() joins it and gives the outcome of run().
class StreamCapture final : public ScreenCapture {
 public:
  // The thread uses this object through a raw pointer, so it must be joined before the members go.
  ~StreamCapture() override { (void)stop(); }

  static Result<std::unique_ptr<StreamCapture>> start(std::shared_ptr<const PortalStream> source,
                                                      FrameHandler handler, const CaptureOptions& options,
                                                      bool stand_in) {
    auto capture = std::unique_ptr<StreamCapture>(new StreamCapture());
    std::promise<Status> started;
    std::future<Status> started_result = started.get_future();
    try {
      capture->thread_ =
          std::thread([c = capture.get(), source = std::move(source), handler = std::move(handler), options,
                       stand_in, started = std::move(started)]() mutable {
            pthread_setname_np(pthread_self(), "screen-stream");
            auto pipe =
                std::make_unique<Pipe>(std::move(source), std::move(handler), std::move(options), stand_in);
            // The Pipe is destroyed here on its own thread, and pipe_ was never set, so stop()
            // cannot see it.
            if (Status opened = pipe->open(); !opened) {
              started.set_value(std::move(opened));
              return;
            }
            {
              // Published before start() is released, so a stop() right after it finds the Pipe to
              // wake.
              std::lock_guard lock(c->pipe_mutex_);
              c->pipe_ = pipe.get();
            }
            started.set_value({});
            // Written without a lock: stop() reads it only after the join.
            c->result_ = pipe->run(c->halt_);
            // Held until the Pipe is gone, so stop() either wakes a living Pipe or finds null.
            std::lock_guard lock(c->pipe_mutex_);
            c->pipe_ = nullptr;
            pipe.reset();
          });
    } catch (const std::exception&) {
      return fail(std::string(msg::kThreadFailed));
    }
    Status ok = started_result.get();
    if (!ok) {
      // The thread is already returning. Marking it joined leaves the destructor's stop() nothing
      // to do.
      capture->thread_.join();
      capture->joined_ = true;
      return fail(ok.error());
    }
    return capture;
  }

  // May be called repeatedly and from several threads: the first call joins, the others wait on
  // stop_mutex_ and get the same result.
  Status stop() override {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (!joined_) {
      // Set before the wake, or the loop could wake, see no halt and wait again.
      halt_ = true;
      {
        // The lock must be released before the join, since the thread needs it to clear pipe_ on
        // its way out.
        std::lock_guard pipe_lock(pipe_mutex_);
        if (pipe_ != nullptr) pipe_->wake();
      }
      if (thread_.joinable()) thread_.join();
      joined_ = true;
    }
    return result_;
  }

 private:
  StreamCapture() = default;

  std::thread thread_;
  std::atomic<bool> halt_{false};
  std::mutex pipe_mutex_;
  // Borrowed from the thread's own unique_ptr; guarded by pipe_mutex_ and null outside run().
  Pipe* pipe_ = nullptr;
  Status result_;
  std::mutex stop_mutex_;
  bool joined_ = false;
};

}  // namespace

std::optional<CursorReport> latest_cursor() {
  std::lock_guard lock(g_cursor_mutex);
  return g_cursor;
}

void forget_cursor() {
  std::lock_guard lock(g_cursor_mutex);
  g_cursor.reset();
}

// Returns only once the stream has been connected or has failed. A failure is wrapped in a start
// error that keeps the original as its cause.
Result<std::unique_ptr<ScreenCapture>> start_stream_capture(std::shared_ptr<const PortalStream> stream,
                                                            FrameHandler handler,
                                                            const CaptureOptions& options, bool stand_in) {
  auto capture = StreamCapture::start(std::move(stream), std::move(handler), options, stand_in);
  if (!capture) {
    Error cause = std::move(capture.error());
    return fail(fill_placeholders(msg::kStartFailed, {cause.message()}), cause);
  }
  return std::unique_ptr<ScreenCapture>(std::move(*capture));
}

}  // namespace morvix::platform::wayland

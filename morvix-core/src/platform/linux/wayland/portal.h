// The ScreenCast portal (org.freedesktop.portal.ScreenCast) over a D-Bus connection of its own:
// one session per pick, one source in it, and the PipeWire remote that carries its stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvix/error.h"
#include "morvix/platform/backend.h"

typedef struct _GDBusConnection GDBusConnection;

namespace morvix::platform::wayland {

// The portal's cursor modes (AvailableCursorModes bits).
inline constexpr uint32_t kCursorHidden = 1;
inline constexpr uint32_t kCursorEmbedded = 2;
inline constexpr uint32_t kCursorMetadata = 4;

// An open portal session with its one stream. Closing it (the last holder going) ends the stream
// for every capture of it.
class PortalStream final : public PickedStream {
 public:
  ~PortalStream() override;
  PortalStream(const PortalStream&) = delete;
  PortalStream& operator=(const PortalStream&) = delete;

  SourceKind kind() const { return kind_; }
  uint32_t node() const { return node_; }
  // Where the stream lies on the desktop as the portal says (size 0 when it does not).
  const Rect& area() const { return area_; }
  uint32_t cursor_mode() const { return cursor_mode_; }
  // A new descriptor of the PipeWire remote for one connection (which owns it); -1 on failure.
  int dup_remote() const;
  // Whether the desktop has closed the session (its own "stop sharing").
  bool closed() const { return closed_->load(); }
  // Runs `f` (on D-Bus's own thread) once the desktop closes the session; at once when it has.
  // The id removes it again.
  uint64_t on_closed(std::function<void()> f) const;
  void remove_on_closed(uint64_t id) const;

  // Who waits for the Closed signal, and what the connection's message filter needs to see it.
  struct Watchers {
    std::mutex mutex;
    uint64_t next = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> list;
  };
  struct FilterData;

 private:
  friend Result<std::shared_ptr<PortalStream>> open_portal_stream(const PickRequest& request);
  PortalStream() = default;

  SourceKind kind_ = SourceKind::monitor;
  GDBusConnection* bus_ = nullptr;
  unsigned filter_ = 0;
  std::string session_;
  uint32_t node_ = 0;
  int remote_fd_ = -1;
  Rect area_;
  uint32_t cursor_mode_ = kCursorEmbedded;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
  FilterData* filter_data_ = nullptr;
};

// CreateSession, SelectSources (one source of the request's kind, the cursor as metadata where
// the portal offers it, else embedded; persist mode 2 with the kind's stored token), Start and
// OpenPipeWireRemote. The token Start returns replaces the stored one. Fails with kPickCancelled
// or kPickRefused when the person cancels or the desktop refuses.
Result<std::shared_ptr<PortalStream>> open_portal_stream(const PickRequest& request);

// The file the restore token of a source kind is kept in.
std::filesystem::path token_file(const std::filesystem::path& folder, SourceKind kind);
// A stored token, when the file holds one that can be offered to the portal.
std::optional<std::string> load_token(const std::filesystem::path& file);
// Writes the token readable by its owner only, through a temporary file and a rename.
Status store_token(const std::filesystem::path& file, std::string_view token);

}  // namespace morvix::platform::wayland

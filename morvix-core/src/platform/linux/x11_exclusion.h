// The other half of capture exclusion: patching a grabbed rectangle of the screen where excluded
// windows lie with what the server has of the windows beneath them (their Composite pixmaps,
// composed with RENDER on the server). Used on the connection of the thread that grabs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

typedef struct _XDisplay Display;

namespace morvix::platform::x11 {

class ExclusionPatch {
 public:
  explicit ExclusionPatch(Display* display);
  ~ExclusionPatch();
  ExclusionPatch(const ExclusionPatch&) = delete;
  ExclusionPatch& operator=(const ExclusionPatch&) = delete;

  // `pixels` (BGRA, rows `pitch` apart) shows the root rectangle at (x, y), w x h. Rebuilds the
  // parts of it that excluded windows cover; false when none lies in it.
  bool apply(uint8_t* pixels, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h);
  // The windows whose pixels went into the last patch (their changes change the frame).
  const std::vector<unsigned long>& sources() const { return sources_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<unsigned long> sources_;
};

}  // namespace morvix::platform::x11

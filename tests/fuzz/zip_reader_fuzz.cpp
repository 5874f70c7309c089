// The recogniser's release archive, as downloaded: any bytes end in files written or an error, and
// nothing is ever written outside the destination folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvix/whisper/archive.h"

using namespace morvix;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "zip-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  const fs::path archive = root / "in.zip";
  const fs::path dest = root / "out" / "dest";
  fs::remove_all(root / "out");
  fs::create_directories(dest);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (auto written = whisper::extract_zip_files(archive, whisper::required_files(), dest)) {
    for (const auto& p : *written)
      if (p.parent_path() != dest) std::abort();
  }
  // Only dest itself may sit beside nothing: an entry that escaped would show up in out/.
  for (const auto& e : fs::directory_iterator(root / "out"))
    if (e.path() != dest) std::abort();
  return 0;
}

/*
 * Tests extract_zip_files, which picks the files named by required_files() out of a ZIP and writes
 * them flat into one folder. make_zip builds archives in memory from Entry values, so that names,
 * modes and damage can be set field by field; one test runs the zip program instead. The Extract
 * fixture puts the archive in a temporary folder, and the tests extract it to out_ and compare the
 * returned paths or the error message with what lies on disk. Entry order matters throughout:
 * files are written in archive order, so what remains after a failure shows where extraction
 * stopped.
 */
#include "morvix/whisper/archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "temp_dir.h"

namespace morvix::whisper {
namespace {

namespace fs = std::filesystem;

// A ZIP writer for archives no archiver would make: stored entries with any name, method, flags,
// Unix mode, a wrong CRC-32 or a broken local header.
struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint16_t flags = 0;
  // Type and permission bits in octal: 0100644 is a regular file, 0120777 a symbolic link.
  uint32_t unix_mode = 0100644;
  bool bad_crc = false;
  bool bad_local_header = false;  // wrong signature and name length
};

// CRC-32 as ZIP uses it, worked out bit by bit. The register starts with all bits set and is
// inverted at the end, so empty data gives 0.
uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a 1 bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends the low 16 bits, low byte first as ZIP requires: 0x0314 becomes 14 03. Higher bits are
// dropped, so name lengths and entry counts must stay below 65536.
void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// Builds the archive in one pass: local headers with their data go to out, the matching central
// records to central, which is appended afterwards and followed by the end record. Data is written
// as it stands, whatever method an entry claims.
std::string make_zip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const Entry& e : entries) {
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // Flipping one bit makes a mismatch certain. The same wrong value goes into both headers, so
    // they agree with each other and only the data contradicts them.
    const uint32_t crc = crc32(e.data) ^ (e.bad_crc ? 1u : 0u);
    auto common = [&](std::string& o) {
      put16(o, 20);  // version needed
      put16(o, e.flags);
      put16(o, e.method);
      put16(o, 0);     // time
      put16(o, 0x21);  // date 1980-01-01
      put32(o, crc);
      put32(o, static_cast<uint32_t>(e.data.size()));
      put32(o, static_cast<uint32_t>(e.data.size()));
      put16(o, static_cast<uint32_t>(e.name.size()));
      put16(o, 0);  // extra
    };
    put32(out, e.bad_local_header ? 0x05054b50u : 0x04034b50u);
    common(out);
    // The shared fields end with two bytes of name length and two of extra length, so size() - 4
    // is the low byte of the name length. For bin/whisper.dll it turns 15 into 22, and a reader
    // that follows it starts the data 7 bytes late. This must run before the name is appended.
    if (e.bad_local_header) out[out.size() - 4] += 7;  // the name length, which places the data
    out += e.name + e.data;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by Unix
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The upper half of this field holds the Unix mode, which has that meaning because the record
    // says it was made by Unix: 0100644 becomes 0x81A40000.
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// One entry for each required file, in list order, which tests rely on when they index or insert
// by position. The folder is put in front unchanged, so it must bring its own trailing slash.
std::vector<Entry> all_required(const std::string& folder = "") {
  std::vector<Entry> v;
  for (const std::string& n : required_files()) v.push_back({folder + n, "content of " + n});
  return v;
}

class Extract : public ::testing::Test {
 protected:
  // The folder is only named, not created, so a test can tell from its absence that nothing was
  // written.
  void SetUp() override { out_ = dir_ / "whisper"; }

  // Uses one fixed path, so each call replaces the archive before it. The temporary stream closes
  // at the end of its statement, which flushes the bytes before the path is returned.
  fs::path write_zip(const std::vector<Entry>& entries) {
    const fs::path p = dir_ / "whisper-bin.zip";
    std::ofstream(p, std::ios::binary) << make_zip(entries);
    return p;
  }
  std::string slurp(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable>");
  }
  // Sorted because directory iteration has no fixed order. A missing folder and an empty one both
  // give an empty list.
  std::vector<std::string> files_in_out() {
    std::vector<std::string> names;
    if (fs::exists(out_)) {
      for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before dir_, which is initialised from it.
  morvix::testing::TempDir tmp_{"archive"};
  const fs::path dir_ = tmp_.path();
  fs::path out_;
};

// An archive as the zip program makes it: folder entries, deflated and stored files, extras.
TEST_F(Extract, RealArchiveWritesRequiredFilesFlatInArchiveOrder) {
  const fs::path src = dir_ / "src";
  fs::create_directories(src / "bin" / "Release");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of the recogniser\n";
  std::ofstream(src / "bin" / "Release" / "whisper-cli.exe", std::ios::binary) << big;
  for (const char* n : {"whisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll", "SDL2.dll"}) {
    std::ofstream(src / "bin" / "Release" / n, std::ios::binary) << "library " << n;
  }
  std::ofstream(src / "bin" / "README.txt") << "read me";
  process::SpawnOptions o;
  // -n .dll stores the libraries uncompressed, while whisper-cli.exe, about 569 kB of repetitive
  // text, is deflated. Running in src makes the entry names begin with bin/.
  o.argv = {"zip", "-q", "-r", "-n", ".dll", (dir_ / "real.zip").string(), "bin"};
  o.cwd = src;
  auto zipped = process::run(o);
  ASSERT_TRUE(zipped && zipped->status.success());
  // zipinfo -1 prints one name per line in archive order. The order in which zip meets the files
  // is not fixed, so the expected result is taken from this listing.
  auto listing =
      process::run({.argv = {"zipinfo", "-1", (dir_ / "real.zip").string()}, .out = process::Stdio::Pipe});
  ASSERT_TRUE(listing && listing->status.success());

  // A file left there with a mode that cannot run is replaced by one that can.
  fs::create_directories(out_);
  std::ofstream(out_ / "whisper-cli.exe") << "old";
  fs::permissions(out_ / "whisper-cli.exe", fs::perms(0600));
  auto r = extract_zip_files(dir_ / "real.zip", required_files(), out_);
  ASSERT_TRUE(r) << r.error().full();
  for (const fs::path& p : *r) EXPECT_EQ(fs::status(p).permissions(), fs::perms(0755)) << p;
  std::vector<fs::path> want;
  const std::vector<std::string> required = required_files();
  for (std::string_view line : split_lines(listing->out)) {
    const std::string base = fs::path(std::string(line)).filename().string();
    // Folder lines end in a slash and give an empty base name, so they drop out here, as do
    // README.txt and SDL2.dll.
    if (std::find(required.begin(), required.end(), base) != required.end()) {
      want.push_back(out_ / base);
    }
  }
  EXPECT_EQ(*r, want);
  EXPECT_EQ(slurp(out_ / "whisper-cli.exe"), big);
  EXPECT_EQ(slurp(out_ / "ggml-cpu.dll"), "library ggml-cpu.dll");
  EXPECT_EQ(files_in_out(), (std::vector<std::string>{"ggml-base.dll", "ggml-cpu.dll", "ggml.dll",
                                                      "whisper-cli.exe", "whisper.dll"}));
  EXPECT_TRUE(fs::exists(dir_ / "real.zip"));
}

TEST_F(Extract, NamesMatchOnlyByExactBaseName) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* message;  // nullptr: success
    std::vector<std::string> written;
  };
  auto without = [](std::vector<std::string> drop) {
    std::vector<Entry> v;
    for (Entry& e : all_required("bin/Release/")) {
      if (std::find(drop.begin(), drop.end(), fs::path(e.name).filename().string()) == drop.end())
        v.push_back(e);
    }
    return v;
  };
  std::vector<Entry> backslash = without({"ggml.dll", "whisper.dll"});
  // The backslash is no separator here, so the base name is the whole of this string, and
  // Whisper.dll differs by its capital. Both required files therefore count as missing.
  backslash.push_back({"Release\\ggml.dll", "x"});
  backslash.push_back({"Whisper.dll", "x"});
  std::vector<Entry> twice = all_required();
  twice.insert(twice.begin(), Entry{"old/whisper.dll", "first"});
  twice.push_back({"new/whisper.dll", "second"});
  std::vector<Entry> folders = all_required("bin/");
  folders.insert(folders.begin(), Entry{"bin/", ""});
  // A folder named like a required file: taken for a file, it would add a sixth path to the
  // result.
  folders.push_back({"whisper.dll/", ""});

  // The written lists follow archive order and may repeat a name. The last case must stay last,
  // since the check after the loop reads the whisper.dll it leaves behind.
  const Case cases[] = {
      {"nested folders are flattened",
       all_required("bin/Release/"),
       nullptr,
       {"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll"}},
      {"folder entries are skipped",
       folders,
       nullptr,
       {"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll"}},
      {"backslash and letter case do not match",
       backslash,
       "包里缺少必要文件：whisper.dll、ggml.dll",
       {"whisper-cli.exe", "ggml-base.dll", "ggml-cpu.dll"}},
      {"one missing",
       without({"ggml-base.dll"}),
       "包里缺少必要文件：ggml-base.dll",
       {"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-cpu.dll"}},
      {"two missing in list order",
       without({"ggml-cpu.dll", "whisper.dll"}),
       "包里缺少必要文件：whisper.dll、ggml-cpu.dll",
       {"whisper-cli.exe", "ggml.dll", "ggml-base.dll"}},
      {"same base name twice",
       twice,
       nullptr,
       {"whisper.dll", "whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll",
        "whisper.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    auto r = extract_zip_files(write_zip(c.entries), required_files(), out_);
    std::vector<fs::path> want;
    for (const std::string& n : c.written) want.push_back(out_ / n);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      std::vector<std::string> present = c.written;
      std::sort(present.begin(), present.end());
      EXPECT_EQ(files_in_out(), present);  // the files written so far stay
    }
  }
  EXPECT_EQ(slurp(out_ / "whisper.dll"), "second");  // the later entry of the same name wins
}

TEST_F(Extract, EmptyRequiredListWritesNothing) {
  auto r = extract_zip_files(write_zip(all_required()), {}, out_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(files_in_out().empty());
}

// An entry that cannot be opened fails the archive even when nobody asked for it.
TEST_F(Extract, UnreadableEntriesFailTheArchive) {
  struct Case {
    const char* what;
    Entry bad;
  };
  // Flag bit 0 is the ZIP mark for an encrypted entry. Neither entry has a required name, so the
  // failure cannot come from copying a wanted file.
  const Case cases[] = {
      {"encrypted", {.name = "notes.txt", .data = "123456789012secret", .flags = 1}},
      {"unsupported method", {.name = "notes.txt", .data = "imploded?", .method = 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    std::vector<Entry> entries = all_required();
    // Position 2 comes after whisper-cli.exe and whisper.dll, so exactly these two are on disk
    // when the bad entry stops the run.
    entries.insert(entries.begin() + 2, c.bad);
    auto r = extract_zip_files(write_zip(entries), required_files(), out_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "zip 索引越界");
    EXPECT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(files_in_out(), (std::vector<std::string>{"whisper-cli.exe", "whisper.dll"}));
  }
}

// Bytes that do not match the entry's CRC-32 fail the copy, also when only the local header is
// damaged (the data is then looked for in the wrong place).
TEST_F(Extract, CorruptEntryFailsWithTheBaseNameAndKeepsThePartFile) {
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "damaged local header" : "CRC mismatch");
    fs::remove_all(out_);
    std::vector<Entry> entries = all_required("bin/");
    // Entry 1 is whisper.dll. With the damaged header, reading starts 7 bytes late and takes 19993
    // of these letters plus the first 7 bytes of the next local header, so the CRC differs even
    // though the data is one repeated letter.
    entries[1].data = std::string(20000, 'w');
    (header ? entries[1].bad_local_header : entries[1].bad_crc) = true;
    auto r = extract_zip_files(write_zip(entries), required_files(), out_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "解压失败：whisper.dll");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_TRUE(fs::exists(out_ / "whisper.dll"));
  }
}

// Entry names come from outside: absolute and parent paths and links are refused before anything
// is written, whether or not their base name is wanted.
TEST_F(Extract, UnsafeEntriesRefuseTheWholeArchive) {
  // Backslash paths and drive letters are refused too, although a backslash does not separate
  // folders when base names are matched. The last entry is a symbolic link by its mode, with the
  // link target as its data.
  const Entry cases[] = {
      {.name = "../whisper.dll", .data = "x"},
      {.name = "bin/../../ggml.dll", .data = "x"},
      {.name = "/etc/whisper.dll", .data = "x"},
      {.name = "..\\..\\evil.txt", .data = "x"},
      {.name = "C:\\Windows\\evil.dll", .data = "x"},
      {.name = "\\server\\share.dll", .data = "x"},
      {.name = "bin/ggml-cpu.dll", .data = "/etc/passwd", .unix_mode = 0120777},
  };
  for (const Entry& bad : cases) {
    SCOPED_TRACE(bad.name);
    std::vector<Entry> entries = all_required();
    // Placed last, so the absent output folder shows that the names are checked before the first
    // file is written.
    entries.push_back(bad);
    auto r = extract_zip_files(write_zip(entries), required_files(), out_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "zip 含有不安全的条目：" + bad.name);
    EXPECT_FALSE(fs::exists(out_));
  }
  // Dots inside names are not parent folders.
  std::vector<Entry> dotted = all_required("a..b/./");
  dotted.push_back({"..notes", "x"});
  EXPECT_TRUE(extract_zip_files(write_zip(dotted), required_files(), out_));
}

TEST_F(Extract, ArchiveAndOutputFailures) {
  auto missing = extract_zip_files(dir_ / "none.zip", required_files(), out_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "打开 zip 失败：" + (dir_ / "none.zip").string());
  EXPECT_NE(missing.error().cause(), nullptr);

  // This file opens but holds no ZIP structure, so it gets another message than a file that is not
  // there.
  const fs::path garbage = dir_ / "garbage.zip";
  std::ofstream(garbage) << std::string(3000, 'g');
  auto damaged = extract_zip_files(garbage, required_files(), out_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "zip 损坏或格式不支持");
  EXPECT_NE(damaged.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(out_));

  // The destination is a file: the folder cannot be made and the first output fails.
  std::ofstream(out_) << "in the way";
  auto blocked = extract_zip_files(write_zip(all_required()), required_files(), out_);
  ASSERT_FALSE(blocked);
  // This message carries the full output path, whereas a failed copy gives only the base name.
  EXPECT_EQ(blocked.error().message(), "解压失败：" + (out_ / "whisper-cli.exe").string());
  EXPECT_NE(blocked.error().cause(), nullptr);
}

}  // namespace
}  // namespace morvix::whisper

// What counts as a whole model: the file the recogniser reads, built here field by field.
#include "morvix/whisper/model_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "whisper_helpers.h"

namespace morvix::whisper {
namespace {

struct Tensor {
  std::vector<int32_t> dims;
  int32_t type;
  uint64_t data_bytes;
};

// Header, 2 x 3 mel filters, two tokens, then the tensors with zeroed data.
std::string model_with(const std::vector<Tensor>& tensors) {
  std::string m;
  auto put = [&](int32_t v) { m.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x67676d6c);
  for (int32_t v : {51865, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1}) put(v);
  put(2);
  put(3);
  m.append(2 * 3 * 4, '\0');
  put(2);
  put(2);
  m += "hi";
  put(0);  // the empty token multilingual models have
  for (const Tensor& t : tensors) {
    put(static_cast<int32_t>(t.dims.size()));
    put(4);
    put(t.type);
    for (int32_t d : t.dims) put(d);
    m += "name";
    m.append(t.data_bytes, '\0');
  }
  return m;
}

class ModelFile : public testing::ScratchDir {};

TEST_F(ModelFile, OnlyAWholeGgmlFileIsAModel) {
  // f16 [64 x 3], q5_0 [64] (2 blocks of 22 bytes), q8_0 [32 x 2] (2 blocks of 34), f32 [5].
  const std::vector<Tensor> tensors = {
      {{64, 3}, 1, 64 * 3 * 2}, {{64}, 6, 44}, {{32, 2}, 8, 68}, {{5}, 0, 20}};
  const std::string whole = model_with(tensors);
  std::string foreign = whole;
  foreign.replace(0, 4, "GGUF");
  const std::string unknown_kind = model_with({{{64}, 1, 128}, {{7}, 99, 0}}) + "anything";
  struct Case {
    const char* what;
    std::string bytes;
    bool model;
  };
  const Case cases[] = {
      {"whole", whole, true},
      {"no tensors (an empty model the recogniser still loads)", model_with({}), true},
      {"a tensor of a kind not known here ends the walk", unknown_kind, true},
      {"empty", "", false},
      {"another magic number", foreign, false},
      {"cut in the header", whole.substr(0, 30), false},
      {"cut in the vocabulary", whole.substr(0, 4 * 12 + 8 + 24 + 4 + 5), false},
      {"last tensor one byte short", whole.substr(0, whole.size() - 1), false},
      {"a tensor header cut short", whole + std::string(8, '\0'), false},
      {"bytes after the last tensor", whole + std::string(20, '\x01'), false},
      {"a tensor with no dimensions", model_with({{{}, 0, 0}}), false},
      {"a q5_0 tensor that is not whole blocks", model_with({{{33}, 6, 22}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = file("m.bin", c.bytes);
    EXPECT_EQ(check_model_file(p).has_value(), c.model);
    // A fetched body must also be of a model's size.
    EXPECT_FALSE(check_downloaded_model(p));
  }
  const auto big = file("big.bin", model_with({{{1 << 20}, 0, uint64_t{4} << 20}}));
  EXPECT_TRUE(check_downloaded_model(big));
  const auto cut = file("cut.bin", model_with({{{1 << 20}, 0, (uint64_t{4} << 20) - 4}}));
  EXPECT_FALSE(check_downloaded_model(cut));
}

TEST_F(ModelFile, OnlyARegularFileIsRead) {
  EXPECT_FALSE(check_model_file(dir_ / "missing.bin"));
  EXPECT_FALSE(check_model_file(dir_));
  const auto fifo = dir_ / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(check_model_file(fifo));  // at once: nothing opens it for writing
}

}  // namespace
}  // namespace morvix::whisper

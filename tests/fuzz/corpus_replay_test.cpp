// Replays the checked-in fuzz seeds through the fuzz target in the ordinary
// build, so that the target's invariants are checked on every test run.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FuzzCorpusTest, EverySeedKeepsTheInvariants) {
  const std::filesystem::path dir = RTP_FUZZ_CORPUS_DIR;
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);  // aborts on a broken invariant
    ++seeds;
  }
  EXPECT_GE(seeds, 10u);
}

}  // namespace

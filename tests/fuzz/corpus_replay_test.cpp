// Replays the checked-in seeds of one fuzz target through its entry point in
// the ordinary build, so that the target's invariants are checked on every
// test run and every input that once crashed stays a regression test. The
// target's corpus folder and the least number of seeds come from the build
// (FUZZ_CORPUS_DIR, FUZZ_MIN_SEEDS), and so does the test suite's name
// (FUZZ_SUITE).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FUZZ_SUITE, EverySeedKeepsTheInvariants) {
  const std::filesystem::path dir = FUZZ_CORPUS_DIR;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& path : seeds) {
    SCOPED_TRACE(path.string());
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A broken invariant aborts; the last line above names the input.
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
  EXPECT_GE(seeds.size(), static_cast<size_t>(FUZZ_MIN_SEEDS));
}

}  // namespace

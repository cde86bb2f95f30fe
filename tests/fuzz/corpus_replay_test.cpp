// Replays the checked-in seeds of one fuzz target through its entry point in
// the ordinary build, so that the target's invariants are checked on every
// test run and every input that once crashed stays a regression test. The
// target's corpus folder, the least number of seeds and the test suite's name
// come from a source the build generates for each target (kFuzz...), so that
// this file is compiled once for all of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern const char kFuzzSuite[];
extern const char kFuzzCorpusDir[];
extern const int kFuzzMinSeeds;

namespace {

class CorpusReplay : public testing::Test {
 public:
  void TestBody() override {
    const std::filesystem::path dir = kFuzzCorpusDir;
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
    EXPECT_GE(seeds.size(), static_cast<size_t>(kFuzzMinSeeds));
  }
};

// Registered by name, the suite's being known only when the test is linked.
[[maybe_unused]] const bool kRegistered = [] {
  testing::RegisterTest(kFuzzSuite, "EverySeedKeepsTheInvariants", nullptr, nullptr, __FILE__, __LINE__,
                        [] { return new CorpusReplay; });
  return true;
}();

}  // namespace

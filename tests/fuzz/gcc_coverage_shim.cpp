// Coverage feedback for libFuzzer from code built by g++.
//
// g++ cannot produce the inline 8-bit counters that clang's -fsanitize=fuzzer
// uses; it can call __sanitizer_cov_trace_pc at every basic block
// (-fsanitize-coverage=trace-pc) and the comparison hooks
// (-fsanitize-coverage=trace-cmp). This file turns each block's address into
// a slot of one counter array and hands that array to libFuzzer as an
// 8-bit-counter region, so the fuzzer sees which blocks an input reached. The
// comparison hooks (integers and switches) are libFuzzer's own; those for
// floating point, which libFuzzer lacks, do nothing.
//
// libFuzzer's runtime carries its own __sanitizer_cov_trace_pc (which only
// refuses to run); the build script links a copy of the runtime in which that
// symbol is weak, so this definition wins. Nothing here may be instrumented.

#include <cstddef>
#include <cstdint>

#define SIPTRANSLATOR_FUZZ_HOOK __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"), used))

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr unsigned kCounterBits = 18;
constexpr size_t kCounters = size_t{1} << kCounterBits;
alignas(4096) uint8_t counters[kCounters];

__attribute__((constructor)) SIPTRANSLATOR_FUZZ_HOOK void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" SIPTRANSLATOR_FUZZ_HOOK void __sanitizer_cov_trace_pc() {
  // Fibonacci hashing of the return address: the block that called us.
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(uint64_t{pc} * 0x9E3779B97F4A7C15ULL) >> (64 - kCounterBits)];
}

extern "C" SIPTRANSLATOR_FUZZ_HOOK void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" SIPTRANSLATOR_FUZZ_HOOK void __sanitizer_cov_trace_cmpd(double, double) {}

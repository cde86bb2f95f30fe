#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time, one after
# another, with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tests/fuzz/build_and_run.sh [--build-only | --no-build] [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60). Without targets every target
# runs: rtp_packet retransmission_buffer rtp_buffer dotenv config control http_ping.
# --build-only builds the targets and runs nothing; --no-build runs what an
# earlier --build-only built (CI builds while the test suites run).
# Every named target runs even when an earlier one failed; the script then
# fails (status 1) if any target crashed, broke an invariant, hung or leaked,
# or if a build failed.
#
# Where things go ($FUZZ_BUILD_DIR, default <repo>/build-fuzz):
#   <target>                 the fuzz executable (rtp_packet) or gcc/tests/fuzz/<target>_fuzz
#   corpus/<target>/         inputs the fuzzer found; the checked-in seeds in
#                            tests/fuzz/corpus/<target>/ are only read
#   artifacts/<target>/      crash-*, timeout-*, leak-*, oom-* inputs
#   logs/<target>.log        the fuzzer's output
# A crashing input belongs in tests/fuzz/corpus/<target>/ once the bug is
# fixed: the replay tests of the ordinary build (<target>_fuzz_replay_test)
# then run it on every test run.
#
# How the targets are built. rtp_packet uses the standard library only and is
# compiled by clang with -fsanitize=fuzzer. The others include code that uses
# std::expected, which clang 14 cannot compile with libstdc++ 12 (its
# destructor needs conditionally trivial special members), so they are built by
# g++ from this tree's CMake build (separate dir $FUZZ_BUILD_DIR/gcc) with
# -fsanitize=address,undefined and -fsanitize-coverage=trace-pc,trace-cmp, and
# linked with clang's libFuzzer runtime; tests/fuzz/gcc_coverage_shim.cpp turns
# g++'s block coverage into counters that libFuzzer reads.
#
# Environment: FUZZ_BUILD_DIR, CLANGXX (clang++ for rtp_packet and for finding
# libFuzzer), GXX (g++), FUZZ_JOBS (build jobs, default 2), FUZZ_PARALLEL
# (targets fuzzed at the same time, default 1).
set -euo pipefail

build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac
seconds="${1:-60}"
if [[ $# -gt 0 ]]; then shift; fi
all_targets=(rtp_packet retransmission_buffer rtp_buffer dotenv config control http_ping)
if [[ $# -gt 0 ]]; then targets=("$@"); else targets=("${all_targets[@]}"); fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
  echo "usage: $0 [--build-only | --no-build] [SECONDS] [TARGET...]   (targets: ${all_targets[*]})" >&2
  exit 2
fi
for t in "${targets[@]}"; do
  if [[ " ${all_targets[*]} " != *" $t "* ]]; then
    echo "unknown fuzz target '$t' (targets: ${all_targets[*]})" >&2
    exit 2
  fi
done

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="${CLANGXX:-$(command -v clang++ || command -v clang++-14)}"
gxx="${GXX:-$(command -v g++)}"
jobs="${FUZZ_JOBS:-2}"
parallel="${FUZZ_PARALLEL:-1}"
if ! [[ "$parallel" =~ ^[1-9][0-9]*$ ]]; then echo "FUZZ_PARALLEL must be a positive number" >&2; exit 2; fi
mkdir -p "$out/logs"

start_all=$SECONDS
declare -A bin=()
declare -A result=()
failed=0

# --- build --------------------------------------------------------------------
gcc_targets=()
for t in "${targets[@]}"; do
  if [[ "$t" == rtp_packet ]]; then
    if [[ $build -eq 1 ]]; then
      "$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$root/src" "$root/src/rtp/packet.cpp" "$here/rtp_packet_fuzz.cpp" \
        -o "$out/rtp_packet_fuzz"
    fi
    bin[rtp_packet]="$out/rtp_packet_fuzz"
  else
    gcc_targets+=("$t")
    bin[$t]="$out/gcc/tests/fuzz/${t}_fuzz"
  fi
done

if [[ $build -eq 1 && ${#gcc_targets[@]} -gt 0 ]]; then
  runtime="$("$cxx" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
  if [[ ! -f "$runtime" ]]; then
    echo "libFuzzer runtime not found at $runtime" >&2
    exit 1
  fi
  # libFuzzer's own __sanitizer_cov_trace_pc only refuses to run; make it weak
  # so that the coverage shim's definition is the one linked.
  engine="$out/libfuzzer-gcc.a"
  if [[ ! -f "$engine" || "$runtime" -nt "$engine" ]]; then
    objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$runtime" "$engine.tmp"
    mv "$engine.tmp" "$engine"
  fi
  sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
  # The coverage hooks go in the flags of a build type of its own: configure
  # checks compile with the plain flags and link without the coverage shim.
  cmake -S "$root" -B "$out/gcc" -G Ninja \
    -DCMAKE_CXX_COMPILER="$gxx" -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g -fsanitize-coverage=trace-pc,trace-cmp" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined,float-cast-overflow" \
    -DSIPTRANSLATOR_BUILD_BENCH=OFF -DSIPTRANSLATOR_BUILD_TESTS=ON \
    -DSIPTRANSLATOR_FUZZ_ENGINE="$engine" >"$out/logs/configure.log"
  build_targets=()
  for t in "${gcc_targets[@]}"; do build_targets+=("${t}_fuzz"); done
  if ! cmake --build "$out/gcc" -j "$jobs" --target "${build_targets[@]}"; then
    echo "building the fuzz targets failed" >&2
    exit 1
  fi
fi
build_seconds=$((SECONDS - start_all))
if [[ $run -eq 0 ]]; then
  echo "=== fuzz targets built (${build_seconds}s)"
  exit 0
fi
for t in "${targets[@]}"; do
  if [[ ! -x "${bin[$t]}" ]]; then
    echo "fuzz target $t is not built (${bin[$t]}); run --build-only first" >&2
    exit 1
  fi
done

# --- run ------------------------------------------------------------------------
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One target's run; its one-line result goes to $out/logs/<target>.result.
fuzz_one() {
  local t="$1" max_len status=0 t0=$SECONDS took runs
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  case "$t" in
    rtp_packet) max_len=13000 ;;            # past the relay's 12000-byte datagrams
    retransmission_buffer) max_len=256 ;;   # a bulk push is 11 bytes for up to 4096 packets
    rtp_buffer) max_len=1024 ;;             # datagrams of up to 255 bytes, bulk pushes of 13
    *) max_len=8192 ;;
  esac
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len="$max_len"
              -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/")
  if [[ -f "$here/dict/$t.dict" ]]; then args+=(-dict="$here/dict/$t.dict"); fi
  echo "=== fuzzing $t for ${seconds}s"
  # The fuzzer stops itself after SECONDS; the outer limit only catches a hang
  # at start or exit.
  timeout --kill-after=10 $((seconds + 180)) \
    "${bin[$t]}" "${args[@]}" "$out/corpus/$t" "$here/corpus/$t" >"$out/logs/$t.log" 2>&1 || status=$?
  took=$((SECONDS - t0))
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -1)"
  if [[ $status -eq 0 ]]; then
    echo "ok (${took}s, ${runs:-?} runs)" >"$out/logs/$t.result"
  else
    echo "FAILED with status $status (${took}s; log $out/logs/$t.log)" >"$out/logs/$t.result"
    {
      echo "--- $t failed; the end of its log:"
      grep -E 'ERROR|SUMMARY|invariant broken|Test unit written|deadly signal|libFuzzer: ' "$out/logs/$t.log" | tail -20 || true
      ls "$out/artifacts/$t" || true
    } >&2
  fi
}

# FUZZ_PARALLEL targets fuzz at a time (each a single process).
for t in "${targets[@]}"; do
  rm -f "$out/logs/$t.result"
  while [[ $(jobs -rp | wc -l) -ge $parallel ]]; do wait -n || true; done
  fuzz_one "$t" &
done
wait
for t in "${targets[@]}"; do
  result[$t]="$(cat "$out/logs/$t.result" 2>/dev/null || echo "FAILED: no result")"
  if [[ "${result[$t]}" != ok* ]]; then failed=1; fi
done

echo "=== fuzzing summary (build ${build_seconds}s, total $((SECONDS - start_all))s)"
for t in "${targets[@]}"; do printf '  %-22s %s\n' "$t" "${result[$t]}"; done
exit "$failed"

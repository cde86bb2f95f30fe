#!/usr/bin/env bash
# Builds the RTP packet fuzzer with clang's libFuzzer (address and undefined
# behaviour sanitizers) and runs it for the given number of seconds (default 60).
# New inputs go to $FUZZ_BUILD_DIR/corpus; the checked-in seeds are only read.
# A crash leaves its input as $FUZZ_BUILD_DIR/crash-* and makes the script fail.
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="${CLANGXX:-$(command -v clang++ || command -v clang++-14)}"

mkdir -p "$out/corpus"
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/src/rtp/packet.cpp" "$here/rtp_packet_fuzz.cpp" \
  -o "$out/rtp_packet_fuzz"

UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$out/rtp_packet_fuzz" \
  -max_total_time="$seconds" -max_len=13000 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$here/corpus/rtp_packet"

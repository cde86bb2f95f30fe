#!/usr/bin/env bash
# Runs the benchmarks and writes bench/README.md (and bench/results/).
#
#   scripts/bench.sh            micro-benchmarks, relay beside its peers, NACK and
#                               control plane, idle cost of 200 outputs, removal and
#                               shutdown (`make bench`)
#   scripts/bench.sh service    the same without the transcoder's part
#   scripts/bench.sh control [PARTS]
#                               the control plane alone (bench/system/control-bench:
#                               PARTS a comma list of first,calls,idle,removal,ports,
#                               sigterm, default all; first and calls go together)
#                               into bench/results, then rewrites bench/README.md
#   scripts/bench.sh soak [MIN] the soak: 50 outputs x 300 packets/s with 1 % NACKs
#                               for MIN minutes (default 10)
#   scripts/bench.sh transcoder the picture per codec beside ffmpeg x11grab
#                               (scripts/bench-transcoder.sh; bench/transcoder/)
#   scripts/bench.sh idle [N]   the idle cost of N live outputs alone (default 200)
#                               into bench/results/, then rewrites bench/README.md
#   scripts/bench.sh fleet      the fleet shape alone (100-2000 outputs x 50 packets/s,
#                               1000 x 100) into bench/results/, then bench/README.md
#   scripts/bench.sh report     rewrites bench/README.md from bench/results/ only
#   scripts/bench.sh quick      every part with short settings into a temporary
#                               folder; bench/README.md is not touched
#   scripts/bench.sh relay      the relay's own parts (micro-benchmarks, scaling over
#                               outputs) into a temporary folder; README not touched
#
# BUILD_DIR selects the build tree (default: build, the tree `make build` makes).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
RESULTS=$ROOT/bench/results
README=$ROOT/bench/README.md
MODE=${1:-all}
IDLE_OUTPUTS=200

TARGETS=(siptranslator fake-platform siptranslator-localctr rtp_relay_bench relay-scale
         stub-transcoder udp-forwarder relay-compare control-bench soak-bench)

log() { printf '%s bench: %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
load1() { cut -d' ' -f1 /proc/loadavg; }

build() {
  [[ -d $BUILD_DIR ]] || { log "no build tree at $BUILD_DIR: run make build first"; exit 1; }
  BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
  # `make bench` has built everything already; this covers a direct call.
  local missing=0
  for p in siptranslator fake-platform tools/containerd-local/siptranslator-localctr bench/rtp/rtp_relay_bench \
           bench/rtp/relay-scale \
           tools/stub-transcoder/stub-transcoder bench/system/udp-forwarder bench/system/relay-compare \
           bench/system/control-bench bench/system/soak-bench; do
    [[ -x $BUILD_DIR/$p ]] || missing=1
  done
  if (( missing )) || [[ ${BENCH_REBUILD:-0} == 1 ]]; then
    log "building ${TARGETS[*]} in $BUILD_DIR"
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${TARGETS[@]}"
  fi
  command -v gnuplot >/dev/null || log "gnuplot missing (make deps installs gnuplot-nox): no plots"
  command -v socat >/dev/null || log "socat missing (make deps installs it): the socat peer is skipped"
}

run_info() {
  local out=$1
  {
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "build_dir=${BUILD_DIR#"$ROOT"/}"
    echo "build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")"
    echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
    echo "cpus=$(nproc)"
    echo "memory=$(awk '/MemTotal/ {printf "%.0f GiB RAM", $2/1048576}' /proc/meminfo)"
    echo "kernel=$(uname -r)"
  } >"$out"
}

# Runs the parts of `make bench` into $1 with the settings of the remaining arguments.
run_parts() {
  local out=$1 quick=$2 loads=()
  mkdir -p "$out"
  run_info "$out/run_info.txt"
  echo "sweep_seconds=$([[ $quick == 1 ]] && echo 0.5 || echo 1.5)" >>"$out/run_info.txt"

  loads+=("micro $(load1)")
  log "micro-benchmarks (bench/rtp/rtp_relay_bench)"
  local reps=3
  [[ $quick == 1 ]] && reps=1
  "$BUILD_DIR/bench/rtp/rtp_relay_bench" --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true \
    $([[ $quick == 1 ]] && echo --benchmark_min_time=0.05) \
    --benchmark_out="$out/rtp_micro.json" --benchmark_out_format=json >"$out/rtp_micro.log" 2>&1
  loads[-1]+="/$(load1)"

  loads+=("relay $(load1)")
  log "relay beside its peers (bench/system/relay-compare)"
  if [[ $quick == 1 ]]; then
    "$BUILD_DIR/bench/system/relay-compare" --out "$out" --rates 10000,100000 --seconds 0.5 --reps 1 \
      --latency-seconds 0.5 >"$out/relay-compare.log"
  else
    "$BUILD_DIR/bench/system/relay-compare" --out "$out" >"$out/relay-compare.log"
    # CPU per datagram at one rate, the relay and the two ceilings only, in many
    # longer repetitions: on this kind of machine either side's figure moves by
    # 20 % from one repetition to the next, and three short ones decide nothing.
    "$BUILD_DIR/bench/system/relay-compare" --out "$out/cpu" --rates 150000 --seconds 3 --reps 21 \
      --peers relay,ceiling,ceiling-gso --latency-reps 0 >"$out/relay-compare-cpu.log"
  fi
  loads[-1]+="/$(load1)"

  run_scale "$out" "$quick"
  run_fleet "$out" "$quick"

  loads+=("control $(load1)")
  log "NACK, control calls, first datagram, idle cost (bench/system/control-bench)"
  if [[ $quick == 1 ]]; then
    "$BUILD_DIR/bench/system/control-bench" --out "$out" --parts first,calls,idle --first-n 3 --calls-n 20 \
      --nack-n 50 --idle-outputs 10 --idle-seconds 3 >"$out/control-bench.log"
  else
    "$BUILD_DIR/bench/system/control-bench" --out "$out" --parts first,calls,idle --idle-outputs "$IDLE_OUTPUTS" >"$out/control-bench.log"
  fi
  loads[-1]+="/$(load1)"

  loads+=("removal $(load1)")
  log "mass removal, RemoveOutput -> ports free, SIGTERM -> exit (bench/system/control-bench)"
  # A failure here (e.g. no free block of 4000 ports) leaves section 6b
  # unmeasured instead of losing the other parts.
  if [[ $quick == 1 ]]; then
    "$BUILD_DIR/bench/system/control-bench" --out "$out" --parts removal,ports,sigterm --removal-outputs 100 \
      --removal-reps 1 --ports-n 20 --ports-reps 1 --sigterm-outputs 20 --sigterm-reps 1 \
      >"$out/control-bench-removal.log" 2>&1 || log "the removal parts failed (see control-bench-removal.log)"
  else
    "$BUILD_DIR/bench/system/control-bench" --out "$out" --parts removal,ports,sigterm \
      >"$out/control-bench-removal.log" 2>&1 ||
      log "the removal parts failed (see control-bench-removal.log); section 6b stays unmeasured"
  fi
  loads[-1]+="/$(load1)"
  echo "load=$(printf '%s; ' "${loads[@]}" | sed 's/; $//')" >>"$out/run_info.txt"
}

# control-bench's PARTS alone into bench/results: the files of those parts are
# replaced, every other figure stays, and run_info.txt tells when they were taken.
run_control() {
  local parts=$1 before after stamp p
  case ",$parts," in
    *,first,*) [[ ,$parts, == *,calls,* ]] || { log "first and calls share control.csv: run them together"; exit 2; } ;;
    *,calls,*) log "first and calls share control.csv: run them together"; exit 2 ;;
  esac
  # Global: the exit trap runs after this function has returned.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-control-XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  stamp="$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  before=$(load1)
  log "control plane: $parts (bench/system/control-bench)"
  "$BUILD_DIR/bench/system/control-bench" --out "$tmp" --parts "$parts" --idle-outputs "$IDLE_OUTPUTS" >"$tmp/control-bench-${parts//,/-}.log"
  after=$(load1)
  mkdir -p "$RESULTS"
  cp "$tmp"/* "$RESULTS/"
  stamp+=", build ${BUILD_DIR#"$ROOT"/}, $(nproc) CPUs, load average (1 min) $before before, $after after"
  touch "$RESULTS/run_info.txt"
  for p in ${parts//,/ }; do
    sed -i "/^part_run\.$p=/d" "$RESULTS/run_info.txt"
    echo "part_run.$p=$stamp" >>"$RESULTS/run_info.txt"
  done
}

# The fleet shape: many quiet outputs (50-100 datagrams/s each) beside the
# one-process-per-socket ceiling and a ceiling of as many epoll processes as
# the service has relay loops. The service, its peers and the generators run
# on FLEET_CPUS (default 9-14) where the host has them, apart from the other
# work on a shared machine.
run_fleet() {
  local out=$1 quick=$2 pin=()
  local cpus=${FLEET_CPUS:-9-14}
  if taskset -c "$cpus" true 2>/dev/null; then pin=(taskset -c "$cpus"); fi
  echo "fleet_cpus=${pin[*]:+$cpus}" >>"$out/run_info.txt"
  echo "fleet_load_before=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/run_info.txt"
  log "fleet shape: many outputs at 50-100 datagrams/s each (bench/rtp/relay-scale --shapes)"
  if [[ $quick == 1 ]]; then
    "${pin[@]}" "$BUILD_DIR/bench/rtp/relay-scale" --out "$out" --name fleet --shapes 10x50,20x100 --seconds 1 \
      --reps 1 --idle-seconds 1 --fill-packets 50 >"$out/relay-fleet.log" 2>&1 || log "the fleet part failed"
  else
    # The port block of 1000 outputs may be taken for a while by connections
    # in TIME_WAIT (an earlier run's, the tests'): a few tries a minute apart.
    local try
    for try in 1 2 3; do
      if "${pin[@]}" "$BUILD_DIR/bench/rtp/relay-scale" --out "$out" --name fleet \
        --shapes 100x50,500x50,1000x50,1000x100,2000x50 --seconds 4 --reps 3 --idle-seconds 10 --fill-packets 2000 \
        >"$out/relay-fleet.log" 2>&1; then
        break
      fi
      if (( try < 3 )) && grep -q "no free block" "$out/relay-fleet.log"; then
        log "no free port block for the fleet part; trying again in 60 s"
        sleep 60
        continue
      fi
      log "the fleet part failed (see relay-fleet.log); its section stays unmeasured"
      break
    done
  fi
  echo "fleet_load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/run_info.txt"
}

# The service at 1, 10, 50 and 200 outputs at one total rate, beside as many ceiling relays.
run_scale() {
  local out=$1 quick=$2
  loads+=("scale $(load1)")
  log "many outputs at one total rate (bench/rtp/relay-scale)"
  if [[ $quick == 1 ]]; then
    "$BUILD_DIR/bench/rtp/relay-scale" --out "$out" --outputs 1,10 --nack-outputs 10 --seconds 1 --reps 1 \
      >"$out/relay-scale.log"
  else
    # A failure here (e.g. no free ports for 200 outputs) leaves section 2b
    # unmeasured instead of losing the other parts. Seven repetitions: at 200
    # outputs on two cores the p99 of either side swings tenfold from one
    # repetition to the next, and three made a median of chance.
    "$BUILD_DIR/bench/rtp/relay-scale" --out "$out" --reps 7 >"$out/relay-scale.log" 2>&1 ||
      log "relay-scale failed (see relay-scale.log); its section stays unmeasured"
  fi
  loads[-1]+="/$(load1)"
}

# The relay's own parts: micro-benchmarks and scaling, into $1.
run_relay() {
  local out=$1 loads=()
  mkdir -p "$out"
  run_info "$out/run_info.txt"
  loads+=("micro $(load1)")
  log "micro-benchmarks (bench/rtp/rtp_relay_bench)"
  "$BUILD_DIR/bench/rtp/rtp_relay_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/rtp_micro.json" --benchmark_out_format=json >"$out/rtp_micro.log" 2>&1
  loads[-1]+="/$(load1)"
  run_scale "$out" 0
  echo "load=$(printf '%s; ' "${loads[@]}" | sed 's/; $//')" >>"$out/run_info.txt"
}

run_soak() {
  local out=$1 minutes=$2 outputs=${3:-50}
  mkdir -p "$out"
  log "soak: $outputs outputs x 300 packets/s, 1 % NACKs, $minutes min (bench/system/soak-bench)"
  local seconds
  seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
  run_info "$out/soak_info.txt"
  "$BUILD_DIR/bench/system/soak-bench" --out "$out" --outputs "$outputs" --pps 300 --nack-percent 1 \
    --seconds "$seconds" >"$out/soak-bench.log"
}

report() {
  python3 "$ROOT/bench/report.py" "$1" "$2" | tail -n1
}

# Writes bench/README.md and puts its summary line into the project README.
report_and_summary() {
  local line
  line=$(report "$RESULTS" "$README")
  echo "$line"
  python3 - "$ROOT/README.md" "$line" <<'PY'
import sys
path, line = sys.argv[1], sys.argv[2]
text = open(path).read()
marker = "<!-- bench-summary -->\n```\n"
start = text.find(marker)
if start >= 0 and line:
    start += len(marker)
    end = text.index("\n```", start)
    open(path, "w").write(text[:start] + line + text[end:])
PY
}

case "$MODE" in
  all | service)
    build
    mkdir -p "$RESULTS"
    # Measure into a fresh folder, then keep the files of the parts measured
    # apart (the soak, bench/http's idle server).
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    run_parts "$tmp" 0
    for f in "$RESULTS"/soak* "$RESULTS"/http_idle*; do [[ -e $f ]] && cp "$f" "$tmp/"; done
    rm -rf "$RESULTS"/*.csv "$RESULTS"/*.json "$RESULTS"/*.txt "$RESULTS"/*.dat "$RESULTS"/*.png "$RESULTS"/*.log \
      "$RESULTS"/cpu
    cp -r "$tmp"/* "$RESULTS/"
    if [[ $MODE == all ]]; then
      log "transcoder: the picture per codec beside ffmpeg x11grab (scripts/bench-transcoder.sh)"
      BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/bench-transcoder.sh" || log "the transcoder section failed"
    fi
    report_and_summary
    ;;
  control)
    build
    run_control "${2:-first,calls,idle,removal,ports,sigterm}"
    report_and_summary
    ;;
  transcoder)
    build
    BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/bench-transcoder.sh"
    report_and_summary
    ;;
  soak)
    build
    mkdir -p "$RESULTS"
    run_soak "$RESULTS" "${2:-10}"
    report_and_summary
    ;;
  quick)
    build
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-quick-XXXXXX")
    run_parts "$tmp" 1
    run_soak "$tmp" 0.5 10
    report "$tmp" "$tmp/README.md"
    log "results in $tmp"
    ;;
  relay)
    build
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-relay-XXXXXX")
    run_relay "$tmp"
    report "$tmp" "$tmp/README.md"
    log "results in $tmp"
    ;;
  fleet)
    build
    mkdir -p "$RESULTS"
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-fleet-XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    : >"$tmp/run_info.txt"
    run_fleet "$tmp" 0
    rm -f "$RESULTS"/fleet*.csv
    cp "$tmp"/relay-fleet.log "$RESULTS/"
    cp "$tmp"/fleet*.csv "$RESULTS/" 2>/dev/null || log "no fleet figures (see bench/results/relay-fleet.log)"
    sed -i '/^fleet_/d' "$RESULTS/run_info.txt"
    info="$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    { cat "$tmp/run_info.txt"; echo "fleet_run=$info"; } >>"$RESULTS/run_info.txt"
    report_and_summary
    ;;
  idle)
    build
    IDLE_OUTPUTS=${2:-$IDLE_OUTPUTS}
    run_control idle
    report_and_summary
    ;;
  report)
    report_and_summary
    ;;
  *)
    sed -n '2,25p' "$0" >&2
    exit 2
    ;;
esac

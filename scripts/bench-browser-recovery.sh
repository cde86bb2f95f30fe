#!/usr/bin/env bash
# How fast the reference transcoder shows the page again after its browser
# failed, with its default settings:
#
#   scripts/bench-browser-recovery.sh [RUNS]   (default 3)
#
# Each run is the whole-system test
# BrowserRecoveryTest.AKilledOrHungBrowserIsReplacedWhileTheStreamGoesOn
# (Chromium on the stand-in page, 320x240 VP8 at 10 fps): it kills the
# browser, stops its renderers, kills its renderers, one after another, and
# records per fault the time from the signal to the first frame at the
# receiver that the page painted after it (the page's time stamp in the
# frame), that frame's lag behind its paint, and the transcoder's own
# "page shown again after" (failure noticed → new page painted). Prints one
# line per run and a table of the spread; BENCH_CPUS pins the runs
# (a taskset CPU list), BUILD_DIR picks the build tree.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(cd "${BUILD_DIR:-$ROOT/build}" && pwd)" || { echo "no build tree" >&2; exit 2; }
RUNS="${1:-3}"
TEST="$BUILD_DIR/tests/e2e_system/e2e_system_test"
[[ -x "$TEST" ]] || { echo "$TEST is not built" >&2; exit 2; }
PIN=()
[[ -n "${BENCH_CPUS:-}" ]] && PIN=(taskset -c "$BENCH_CPUS")
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

failed=0
for ((i = 1; i <= RUNS; i++)); do
  if ! "${PIN[@]}" "$TEST" --gtest_filter='*AKilledOrHungBrowserIsReplacedWhileTheStreamGoesOn*' \
      --gtest_output="xml:$WORK/run-$i.xml" >"$WORK/run-$i.log" 2>&1; then
    echo "run $i failed (its log: kept below)" >&2
    tail -n 40 "$WORK/run-$i.log" >&2
    failed=1
  fi
done

python3 - "$WORK" "$RUNS" <<'PY'
import re, sys, glob
work, runs = sys.argv[1], int(sys.argv[2])
faults = [("killed", "browser killed (SIGKILL)"), ("crashed", "renderers killed (page crashed)"),
          ("hung", "renderers stopped (SIGSTOP)")]
figures = {}
missed = []  # figures a run could not take (-1)
for path in sorted(glob.glob(f"{work}/run-*.xml")):
    props = dict(re.findall(r'<property name="([a-z_]+)" value="(-?\d+)"', open(path).read()))
    print(" ".join(f"{k}={v}" for k, v in props.items()))
    for k, v in props.items():
        if int(v) >= 0:
            figures.setdefault(k, []).append(int(v))
        else:
            missed.append(k)
def spread(key):
    v = sorted(figures.get(key, []))
    if not v:
        return "-"
    return f"{v[0] / 1000:.2f} s" if v[0] == v[-1] else f"{v[0] / 1000:.2f}-{v[-1] / 1000:.2f} s"
print()
print(f"| Failure | Signal → first frame painted after it, at the receiver | Noticed → new page painted | "
      f"Frame's lag behind its paint |")
print("|---|---|---|---|")
for key, name in faults:
    print(f"| {name} | {spread(key + '_to_live_ms')} | {spread(key + '_restart_ms')} | {spread(key + '_frame_lag_ms')} |")
print(f"\n{len(glob.glob(work + '/run-*.xml'))} of {runs} runs reported."
      + (f" Not taken: {', '.join(missed)} (no frame read as painted after the fault)." if missed else ""))
PY
exit "$failed"

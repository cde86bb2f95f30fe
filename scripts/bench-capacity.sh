#!/usr/bin/env bash
# What an output costs and how many fit: the figures admission control works
# with (src/control/capacity.cpp), measured with the reference transcoder and
# Chromium through the whole system.
#
#   scripts/bench-capacity.sh [cost|density|density-report|all] [RESULTS_DIR]
#                                 (default all, bench/transcoder/results)
#
# cost: per codec one output (scripts/demo.sh) at 640x360 15 fps and at
#   1280x720 30 fps (H.263 codecs: 352x288 and 704x576, their standard sizes)
#   for BENCH_COST_SECONDS (default 20) each; the cores it uses (CPU time of
#   everything below the service) are fitted to
#       cores = base + factor[codec] * megapixels per second
#   per codec (least squares of the relative error); H.264 also runs at
#   720p15 and 360p30, to see how well the cost follows the pixel rate.
#   Writes bench/transcoder/cost_table.csv (the measurements, the fit and its
#   error per row) and cost_table.md.
# density: 1, 3, 6, 12, 18, 24, ... concurrent H.264 640x360 15 fps outputs of
#   one service, BENCH_DENSITY_SECONDS (default 20) each step, until real
#   time breaks (an output gets fewer than 13.5 new pictures per second, or
#   its latency grows by more than 250 ms over the window), at most
#   BENCH_DENSITY_MAX outputs (default 36); then the anchor (Chromium on Xvfb
#   + ffmpeg x11grab, scripts/bench-transcoder.sh) at the same counts up to
#   the service's knee. Writes results/density.csv, density.txt (the summary
#   fields) and bench/transcoder/density.md (density-report: only these two,
#   again from density.csv).
#
# Everything measured runs on the CPUs BENCH_CPUS (default 0-5, taskset): the
# machine is shared, so the knee is that of those CPUs beside other tenants,
# and the load average stands beside every figure. The receivers (decoders)
# run on BENCH_RECEIVER_CPUS (default the others) so they do not count.
# Settings: BENCH_CODECS (cost), BENCH_DENSITY_STEPS (default "1 3 6 12 18 24
# 30 36"), BENCH_ANCHOR=0 (no anchor), BUILD_DIR.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(cd "${BUILD_DIR:-$ROOT/build}" && pwd)" || { echo "no build tree" >&2; exit 2; }
MODE="${1:-all}"
RESULTS="${2:-$ROOT/bench/transcoder/results}"
CODECS=(${BENCH_CODECS:-H264 H264HP H265 VP8 VP9 H263 H263P})
COST_SECONDS="${BENCH_COST_SECONDS:-20}"
DENSITY_SECONDS="${BENCH_DENSITY_SECONDS:-20}"
DENSITY_MAX="${BENCH_DENSITY_MAX:-36}"
STEPS=(${BENCH_DENSITY_STEPS:-1 3 6 12 18 24 30 36})
CPUS="${BENCH_CPUS:-0-5}"
NCPU="$(nproc --all)"
RECV_CPUS="${BENCH_RECEIVER_CPUS:-$( (( NCPU > 7 )) && echo "6-$((NCPU - 1))" || echo "0-$((NCPU - 1))")}"
OUTDIR="$ROOT/bench/transcoder"
MIN_NEW_FPS=13.5
MAX_GROWTH_MS=250

log() { printf '%s bench-capacity: %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
load1() { cut -d' ' -f1 /proc/loadavg; }
value() { sed -n "s/^$2=//p" "$1" 2>/dev/null | tail -n 1; }
command -v taskset >/dev/null || { log "taskset missing (util-linux)"; exit 2; }

mkdir -p "$RESULTS/cost"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-capacity-XXXXXX")"
PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  PIDS=()
}
trap 'trap "" INT TERM; stop_all; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

wait_for() {  # file seconds pattern
  local deadline=$((SECONDS + $2))
  until grep -qE -- "$3" "$1" 2>/dev/null; do (( SECONDS >= deadline )) && return 1; sleep 0.2; done
}

free_ports() { python3 "$ROOT/scripts/free_ports.py" "$@"; }  # N tcp|udp: ports free a moment ago

# --- cost: one output per codec and size --------------------------------------
run_cost() {
  local codec spec w h fps name
  for codec in "${CODECS[@]}"; do
    local specs=(640x360@15 1280x720@30)
    # H.264 at two more points: does the cost follow the pixel rate?
    [[ "$codec" == H264 ]] && specs+=(1280x720@15 640x360@30)
    for spec in "${specs[@]}"; do
      w="${spec%x*}"; h="${spec#*x}"; h="${h%@*}"; fps="${spec#*@}"
      name="$codec-${w}x${h}-$fps"
      log "cost: $codec ${w}x${h} $fps fps for $COST_SECONDS s on CPUs $CPUS (load $(load1))"
      DEMO_OUT="$WORK/$name" taskset -c "$CPUS" "$ROOT/scripts/demo.sh" --codec "$codec" \
        --resolution "${w}x${h}" --framerate "$fps" --bitrate 500 --duration "$COST_SECONDS" \
        --build-dir "$BUILD_DIR" >"$WORK/$name.log" 2>&1 || log "cost: $name reported problems"
      if [[ -f "$WORK/$name/summary.txt" ]]; then
        cp "$WORK/$name/summary.txt" "$RESULTS/cost/$name.txt"
      else
        printf 'codec=%s\nproblems=aborted\n' "$codec" >"$RESULTS/cost/$name.txt"
      fi
      echo "cpus=$CPUS" >>"$RESULTS/cost/$name.txt"
    done
  done
  python3 - "$RESULTS/cost" "$OUTDIR/cost_table.csv" "$OUTDIR/cost_table.md" <<'PY'
import os, sys
src, csv_path, md_path = sys.argv[1:4]
order = ["H264", "H264HP", "H265", "VP8", "VP9", "H263", "H263P"]

def read(path):
    d = {}
    for line in open(path):
        if "=" in line:
            k, v = line.rstrip("\n").split("=", 1)
            d[k] = v
    return d

rows = []
for f in sorted(os.listdir(src)):
    d = read(os.path.join(src, f))
    try:
        w, h = (int(x) for x in d["size"].split("x"))
        fps, cores = int(d["framerate"]), float(d["cores"])
    except (KeyError, ValueError):
        continue
    if cores <= 0:
        continue
    rows.append({"codec": d["codec"], "w": w, "h": h, "fps": fps, "mpx": w * h * fps / 1e6, "cores": cores,
                 "load": f"{d.get('load_before', 'NA')} → {d.get('load_after', 'NA')}",
                 "problems": d.get("problems", "NA")})
rows.sort(key=lambda r: (order.index(r["codec"]) if r["codec"] in order else 99, r["mpx"]))
codecs = sorted({r["codec"] for r in rows}, key=lambda c: order.index(c) if c in order else 99)

# Per codec, least squares of the relative error (every row weighs the same
# whatever its size): weights 1/measured^2 in the normal equations.
def fit(c):
    pts = [(r["mpx"], r["cores"]) for r in rows if r["codec"] == c]
    sw = sum(1 / m**2 for _, m in pts)
    swx = sum(x / m**2 for x, m in pts)
    swxx = sum(x * x / m**2 for x, m in pts)
    swm = sum(1 / m for _, m in pts)
    swxm = sum(x / m for x, m in pts)
    det = sw * swxx - swx * swx
    if len(pts) < 2 or det <= 0:
        return 0.0, (swxm / swxx if swxx else 0.0)
    b = (swm * swxx - swx * swxm) / det
    f = (sw * swxm - swx * swm) / det
    if b < 0:
        b, f = 0.0, swxm / swxx
    return b, max(0.0, f)

params = {c: fit(c) for c in codecs}
with open(csv_path, "w") as out:
    out.write("codec,width,height,fps,megapixels_per_s,measured_cores,predicted_cores,error_percent,base_cores,"
              "factor_cores_per_mpx_s,load,problems\n")
    for r in rows:
        b, f = params[r["codec"]]
        p = b + f * r["mpx"]
        r["pred"], r["err"] = p, 100 * (p / r["cores"] - 1)
        out.write(f"{r['codec']},{r['w']},{r['h']},{r['fps']},{r['mpx']:.3f},{r['cores']:.2f},{p:.3f},"
                  f"{r['err']:.1f},{b:.3f},{f:.4f},{r['load']},{r['problems']}\n")
worst = max((abs(r["err"]) for r in rows), default=0)
md = ["# What an output costs", "",
      "Written by `scripts/bench-capacity.sh cost`; do not edit by hand. The constants of "
      "`src/control/capacity.cpp` come from this table.", "",
      "One output per codec through the whole system (the service, the local container manager, the reference "
      "transcoder with Chromium on the still conference page), 500 kbit/s, pinned to the CPUs named in "
      "`results/cost/*.txt` on a shared machine. Cores: CPU time of everything below the service over the "
      "steady part of the run, divided by its wall-clock time.", "",
      "Fit per codec: cores = base + factor × megapixels/s (least squares of the relative error; with two "
      "rows a codec's line goes through both, the further H.264 rows test that the cost is linear in the "
      f"pixel rate). Worst row: {worst:.0f} %.", "",
      "| Codec | Size | fps | Mpx/s | Measured cores | Predicted | Error | Base (cores) | Factor (cores per Mpx/s) "
      "| Load (1 min) before → after | Problems |",
      "|---|---|---|---|---|---|---|---|---|---|---|"]
for r in rows:
    b, f = params[r["codec"]]
    md.append(f"| {r['codec']} | {r['w']}x{r['h']} | {r['fps']} | {r['mpx']:.2f} | {r['cores']:.2f} | "
              f"{r['pred']:.2f} | {r['err']:+.0f} % | {b:.3f} | {f:.4f} | {r['load']} | {r['problems']} |")
open(md_path, "w").write("\n".join(md) + "\n")
print(" ".join(f"{c}={params[c][0]:.3f}+{params[c][1]:.4f}" for c in codecs) + f" worst_error_percent={worst:.1f}")
PY
}

# --- density: N outputs of one service ----------------------------------------

# Per output, from the probe's CSV (recv_ms,painted_ms,latency_ms,blank) over
# the window [t0, t1] ms: new pictures per second (distinct page paint times
# among the frames decoded), latency p50/p95 and its growth (median of the
# last quarter minus the first).
window_figures() {  # csv t0 t1
  python3 - "$@" <<'PY'
import sys
path, t0, t1 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
painted, lats = set(), []
try:
    for line in open(path):
        p = line.rstrip("\n").split(",")
        if len(p) < 3 or not p[0].isdigit():
            continue
        t = int(p[0])
        if t0 <= t <= t1 and p[1] and p[2]:
            painted.add(p[1])
            lats.append((t, int(p[2])))
except OSError:
    pass
def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q / 100 * len(v)))] if v else -1
q = (t1 - t0) / 4
first = [l for t, l in lats if t < t0 + q]
last = [l for t, l in lats if t > t1 - q]
growth = (pct(last, 50) - pct(first, 50)) if first and last else 0
print(f"{len(painted) / ((t1 - t0) / 1000):.2f} {pct([l for _, l in lats], 50)} {pct([l for _, l in lats], 95)} {growth}")
PY
}

# Busy and total jiffies of the CPUs in $CPUS (everyone's work, not only ours).
cpus_jiffies() {
  python3 - "$CPUS" <<'PY'
import sys
want = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    want.update(range(int(a), int(b or a) + 1))
busy = total = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0].startswith("cpu") and f[0][3:].isdigit() and int(f[0][3:]) in want:
        v = [int(x) for x in f[1:9]]
        total += sum(v)
        busy += sum(v) - v[3] - v[4]
print(busy, total)
PY
}

# One step: N outputs; appends a line to density.csv. $1 kind (service|anchor), $2 N.
run_step() {
  local kind="$1" n="$2" dir="$WORK/$1-$2" i port
  mkdir -p "$dir"
  PIDS=()
  "$BUILD_DIR/fake-platform" --listen 127.0.0.1:0 --page 127.0.0.1:0 --slug "bench-event=bench-conference" \
    --access-token a --refresh-token r >"$dir/platform.log" 2>&1 &
  PIDS+=($!)
  wait_for "$dir/platform.log" 30 '^listening on ' || { log "$kind $n: the platform did not start"; return 1; }
  local platform url
  platform="$(sed -n 's/^listening on //p' "$dir/platform.log")"
  url="$(sed -n 's/^conference page on //p' "$dir/platform.log")"
  # A service step has one receiver more, for the output that joins the
  # step's outputs once they have been measured.
  local m=$n
  [[ "$kind" == service ]] && m=$((n + 1))
  local recv_ports=($(free_ports "$m" udp)) endpoints=()
  for ((i = 0; i < m; i++)); do
    taskset -c "$RECV_CPUS" python3 "$ROOT/scripts/g2g_probe.py" --port "${recv_ports[$i]}" --codec H264 \
      --width 640 --height 360 --status "$dir/probe$i.status" --csv "$dir/latency$i.csv" >"$dir/probe$i.log" 2>&1 &
    PIDS+=($!)
    taskset -c "$RECV_CPUS" python3 "$ROOT/scripts/rtp_tee.py" --listen 127.0.0.1:0 \
      --forward "127.0.0.1:${recv_ports[$i]}" --codec H264 --status "$dir/tee$i.status" >"$dir/tee$i.log" 2>&1 &
    PIDS+=($!)
  done
  for ((i = 0; i < m; i++)); do
    wait_for "$dir/tee$i.log" 30 '^receiving on ' || { log "$kind $n: endpoint $i did not start"; return 1; }
    endpoints+=("$(sed -n 's/^receiving on //p' "$dir/tee$i.log")")
  done
  local l0 roots=() add_ms=()
  l0=$(load1)
  if [[ "$kind" == service ]]; then
    local http pprof grpc min
    read -r http pprof grpc <<<"$(free_ports 3 tcp)"
    min=$(( 20000 + (RANDOM % 40) * 250 ))
    env -i "PATH=$PATH" "HOME=${HOME:-/tmp}" "HTTP_PORT=$http" "PPROF_PORT=$pprof" "GRPC_PORT=$grpc" \
      "TRANSCODER_MIN_PORT=$min" "TRANSCODER_MAX_PORT=$((min + 249))" \
      "CONTAINER_MANAGER=$BUILD_DIR/tools/containerd-local/siptranslator-localctr" \
      "TRANSCODER_CONTAINER_NAME=siptranslator-transcoder" "CONTAINER_EXTRA_FLAGS=-e,TRANSCODER_SOURCE=browser" \
      "FRONT_RECORD_URL=$url" "CAPI_GW_ADDRESSES=$platform" "MK_GW_ADDRESSES=$platform" \
      "SIP_TRANSLATOR_MAX_PING_TIME_SEC=30" \
      taskset -c "$CPUS" "$BUILD_DIR/siptranslator" -env "$ROOT/examples/demo.env" >"$dir/service.log" 2>&1 &
    local service=$!
    PIDS+=($service)
    roots=(--descendants-only "$service")
    wait_for "$dir/service.log" 60 'Start serve at' || { log "service $n: did not start"; return 1; }
    add_output() {  # $1 index: AddOutput and a keep-alive every 2 s
      "$BUILD_DIR/siptranslatorctl" --addr "127.0.0.1:$grpc" --timeout 10s add-output --event-id bench-event \
        --session-id s --org-id o --id "out$1" --video-addr "${endpoints[$1]}" --codec H264 --payload 96 \
        --video-type ALL --width 640 --height 360 --bitrate 500 --framerate 15 >>"$dir/ctl.log" 2>&1 ||
        log "service $n: AddOutput $1 failed: $(tail -n 1 "$dir/ctl.log")"
      "$BUILD_DIR/siptranslatorctl" --addr "127.0.0.1:$grpc" live --event-id bench-event --output-id "out$1" \
        --repeat 2s >"$dir/live$1.log" 2>&1 &
      PIDS+=($!)
    }
    for ((i = 0; i < n; i++)); do
      add_ms+=($(( $(date +%s%N) / 1000000 )))
      add_output "$i"
    done
  else
    command -v ffmpeg >/dev/null && command -v chromium >/dev/null && command -v Xvfb >/dev/null ||
      { log "anchor: ffmpeg, chromium or Xvfb missing"; return 1; }
    for ((i = 0; i < n; i++)); do
      add_ms+=($(( $(date +%s%N) / 1000000 )))
      # One shell per anchor output, its processes below it (counted as its descendants).
      taskset -c "$CPUS" bash -c '
        exec 9>"$1/displayfd$2"
        Xvfb -displayfd 9 -screen 0 640x360x24 -nolisten tcp >"$1/xvfb$2.log" 2>&1 &
        exec 9>&-
        for _ in $(seq 150); do grep -qE "^[0-9]+" "$1/displayfd$2" && break; sleep 0.1; done
        d=":$(head -n1 "$1/displayfd$2")"
        DISPLAY="$d" chromium --no-sandbox --disable-gpu --no-first-run --kiosk --window-position=0,0 \
          --window-size=640,360 --user-data-dir="$1/profile$2" "$3" >"$1/chromium$2.log" 2>&1 &
        ffmpeg -nostdin -loglevel error -f x11grab -framerate 15 -video_size 640x360 -draw_mouse 0 -i "$d" \
          -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -pix_fmt yuv420p -b:v 500k \
          -maxrate 500k -bufsize 50k -payload_type 96 -f rtp "rtp://$4?pkt_size=1300" >"$1/ffmpeg$2.log" 2>&1 &
        trap "kill \$(jobs -p) 2>/dev/null; wait" TERM
        wait' anchor "$dir" "$i" "${url}bench-conference" "${endpoints[$i]}" &
      PIDS+=($!)
      roots+=($!)
    done
  fi
  # Every output's first page frame, or 90 s.
  local deadline=$((SECONDS + 90)) ready
  while (( SECONDS < deadline )); do
    ready=0
    for ((i = 0; i < n; i++)); do [[ "$(value "$dir/probe$i.status" first_frame_ms)" =~ ^[1-9] ]] && ((ready++)); done
    (( ready == n )) && break
    sleep 0.5
  done
  local firsts=()
  for ((i = 0; i < n; i++)); do
    local ff; ff="$(value "$dir/probe$i.status" first_frame_ms)"
    [[ "$ff" =~ ^[1-9] ]] && firsts+=("$(awk -v a="${add_ms[$i]}" -v b="$ff" 'BEGIN{printf "%.2f", (b-a)/1000}')") || firsts+=(-1)
  done
  sleep 5
  local c0 c1 t0 t1 la lb j0 j1
  t0=$(( $(date +%s%N) / 1000000 )); c0=$(python3 "$ROOT/scripts/proc_cpu.py" "${roots[@]}" | cut -d' ' -f1)
  la=$(load1); j0=$(cpus_jiffies)
  sleep "$DENSITY_SECONDS"
  t1=$(( $(date +%s%N) / 1000000 )); c1=$(python3 "$ROOT/scripts/proc_cpu.py" "${roots[@]}" | cut -d' ' -f1)
  lb=$(load1); j1=$(cpus_jiffies)
  sleep 1
  local per=()
  for ((i = 0; i < n; i++)); do per+=("$(window_figures "$dir/latency$i.csv" "$t0" "$t1")"); done
  # One more output joins the running ones: its AddOutput to its first page
  # frame is what a new participant waits for on a host this full.
  local join=-1
  if [[ "$kind" == service ]]; then
    local join_ms=$(( $(date +%s%N) / 1000000 )) ff
    add_output "$n"
    for _ in $(seq 120); do
      ff="$(value "$dir/probe$n.status" first_frame_ms)"
      [[ "$ff" =~ ^[1-9] ]] && { join=$(awk -v a="$join_ms" -v b="$ff" 'BEGIN{printf "%.2f", (b-a)/1000}'); break; }
      sleep 0.5
    done
  fi
  stop_all
  python3 - "$kind" "$n" "$c0" "$c1" "$t0" "$t1" "$la" "$lb" "$l0" "$CPUS" "$(IFS=,; echo "${firsts[*]}")" \
      "$MIN_NEW_FPS" "$MAX_GROWTH_MS" "$j0 $j1" "$join" "${per[@]}" >>"$RESULTS/density.csv" <<'PY'
import statistics, sys
kind, n, c0, c1, t0, t1, la, lb, l0, cpus, firsts, min_fps, max_growth, jiffies, join = sys.argv[1:16]
per = [tuple(float(x) for x in p.split()) for p in sys.argv[16:]]
b0, j0, b1, j1 = (int(x) for x in jiffies.split())
cpus_busy = (b1 - b0) / (j1 - j0) if j1 > j0 else -1
n, secs = int(n), (int(t1) - int(t0)) / 1000
cores = (float(c1) - float(c0)) / secs
fps = [p[0] for p in per]
p50 = statistics.median(p[1] for p in per)
p95 = max(p[2] for p in per)
growth = max(p[3] for p in per)
ff = [float(x) for x in firsts.split(",")]
got = sorted(x for x in ff if x >= 0)
realtime = min(fps) >= float(min_fps) and growth <= float(max_growth) and len(got) == n
print(f"{kind},{n},{cores:.2f},{cores / n:.3f},{p50:.0f},{p95:.0f},{min(fps):.1f},{statistics.mean(fps):.1f},"
      f"{growth:.0f},{statistics.median(got) if got else -1:.2f},{got[-1] if got else -1:.2f},{n - len(got)},"
      f"{'yes' if realtime else 'no'},{l0},{la},{lb},{cpus},{cpus_busy:.2f},{join}")
PY
  tail -n 1 "$RESULTS/density.csv" >&2
  [[ "$(tail -n 1 "$RESULTS/density.csv" | cut -d, -f13)" == yes ]]
}

run_density() {
  echo "kind,outputs,cores,cores_per_output,latency_p50_ms,latency_p95_ms,new_pictures_per_s_min,new_pictures_per_s_mean,latency_growth_ms,first_frame_p50_s,first_frame_max_s,no_first_frame,real_time,load_start,load_before,load_after,cpus,cpus_busy,join_first_frame_s" \
    >"$RESULTS/density.csv"
  local n last=0
  for n in "${STEPS[@]}"; do
    (( n > DENSITY_MAX )) && break
    log "density: service, $n outputs on CPUs $CPUS (load $(load1))"
    last=$n
    run_step service "$n" || break
  done
  if [[ "${BENCH_ANCHOR:-1}" == 1 ]]; then
    for n in "${STEPS[@]}"; do
      (( n > last )) && break
      log "density: anchor, $n outputs on CPUs $CPUS (load $(load1))"
      run_step anchor "$n" || break
    done
  fi
  density_report
}

# density.txt and density.md from density.csv.
density_report() {
  python3 - "$RESULTS/density.csv" "$RESULTS/density.txt" "$OUTDIR/density.md" "$CPUS" "$DENSITY_SECONDS" <<'PY'
import csv, sys
src, txt, md, cpus, secs = sys.argv[1:6]
rows = list(csv.DictReader(open(src)))
svc = [r for r in rows if r["kind"] == "service"]
ok = [r for r in svc if r["real_time"] == "yes"]
knee = max(ok, key=lambda r: int(r["outputs"])) if ok else None
ncpu = len(range(int(cpus.split("-")[0]), int(cpus.split("-")[-1]) + 1)) if "-" in cpus else len(cpus.split(","))
opc = f"{int(knee['outputs']) / ncpu:.2f}" if knee else "NA"
ffk = knee["first_frame_max_s"] if knee else "NA"
line = f"outputs_per_core_h264={opc} first_frame_max_s_at_knee={ffk}"
open(txt, "w").write(f"knee_outputs={knee['outputs'] if knee else 0}\ncpus={cpus}\nsummary={line}\n")
out = ["# Density: how many H.264 outputs one host carries in real time", "",
       "Written by `scripts/bench-capacity.sh density`; do not edit by hand.", "",
       f"N concurrent H.264 640x360 15 fps 500 kbit/s outputs of one service (reference transcoder, Chromium on "
       f"the still page), then the anchor (per output Chromium on Xvfb + ffmpeg x11grab libx264, as in "
       f"the transcoder bench) at the same counts, {secs} s measured per step after every output showed its "
       f"first page frame and 5 s more. **Everything measured runs on CPUs {cpus} ({ncpu} CPUs, taskset) of a "
       "shared machine**: other tenants' work runs beside it on those CPUs (the load average of the whole "
       f"machine stands beside every row), so the knee is that of {ncpu} CPUs of a shared machine, not of a "
       "dedicated host. The receivers run on other CPUs.", "",
       "- Cores: CPU time of everything an output runs (service side: all below the service) over the window.",
       "- New pictures/s: distinct page paint times among the frames an output delivered per second (the page "
       "paints 15+ times a second); real time holds while every output gets at least 13.5 and no output's "
       "latency grows by more than 250 ms over the window (median of its last quarter minus its first).",
       "- Latency: behind the page (scripts/g2g_probe.py), p50 the median of the outputs' medians, p95 the worst "
       "output's p95.", "- First frame: seconds from AddOutput (anchor: from starting its Xvfb) to the first "
       "decoded page frame, over the outputs of the step (started one after another); joining: the same for "
       "one more output added once the step's outputs have been measured (service only; -1: no page frame "
       "within 60 s).",
       f"- CPUs busy: the busy share of CPUs {cpus} over the window, everyone's work: what the outputs' cores "
       "leave of it is other tenants' (and the kernel's).", "",
       "| Kind | Outputs | Cores | Cores/output | CPUs busy | p50 (ms) | p95 (ms) | New pictures/s min / mean | "
       "Latency growth (ms) | First frame p50 / max (s) | One more joining: first frame (s) | Real time | "
       "Load (1 min) before → after |",
       "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
for r in rows:
    busy = r.get("cpus_busy") or "NA"
    busy = "NA" if busy.startswith("-") else f"{100 * float(busy):.0f} %"
    out.append(f"| {r['kind']} | {r['outputs']} | {r['cores']} | {r['cores_per_output']} | {busy} | "
               f"{r['latency_p50_ms']} | "
               f"{r['latency_p95_ms']} | {r['new_pictures_per_s_min']} / {r['new_pictures_per_s_mean']} | "
               f"{r['latency_growth_ms']} | {r['first_frame_p50_s']} / {r['first_frame_max_s']} | "
               f"{r.get('join_first_frame_s') or 'NA'} | {r['real_time']} | "
               f"{r['load_before']} → {r['load_after']} |")
by_cpu = f"{1 / float(knee['cores_per_output']):.1f}" if knee and float(knee["cores_per_output"]) > 0 else "NA"
out += ["", f"Knee: {knee['outputs'] if knee else 'none'} outputs in real time on {ncpu} CPUs of a shared machine "
        f"({opc} outputs per CPU); the step after it broke real time or was the last one tried. By CPU time alone "
        f"one CPU would hold {by_cpu} outputs (1 / cores per output at the knee): where the knee comes "
        "earlier, other tenants' work on the same CPUs (CPUs busy above the outputs' cores, the load average) "
        "is what broke real time.", "",
        "Summary fields: `" + line + "`", ""]
open(md, "w").write("\n".join(out))
print(line)
PY
}

case "$MODE" in
  cost) run_cost ;;
  density) run_density ;;
  density-report) density_report ;;
  all) run_cost; run_density ;;
  *) sed -n '2,30p' "$0" >&2; exit 2 ;;
esac

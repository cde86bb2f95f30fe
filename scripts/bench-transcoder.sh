#!/usr/bin/env bash
# The transcoder section of `make bench`: the picture a SIP participant sees,
# per codec, beside the anchor a user would script instead (Chromium on Xvfb
# captured by ffmpeg x11grab, libx264 ultrafast/zerolatency, RTP), in one run.
#
#   scripts/bench-transcoder.sh [RESULTS_DIR]   (default bench/transcoder/results)
#
# Per codec and size one demo run (scripts/demo.sh: the service, the local
# container manager, the reference transcoder with Chromium on the stand-in
# conference page) of BENCH_TRANSCODER_SECONDS (default 60), at 640x360,
# 15 fps, 500 kbit/s (the demo's default) and at 1280x720, 30 fps,
# 2000 kbit/s; the anchor runs as long at each size on the same page. Every
# decoded frame's time stamp (painted by the page) gives the latency behind
# the page; the transcoder's own report of how far behind its capture time a
# frame leaves each element (TRANSCODER_TRACE_STAGES) splits it by stage.
# Each codec then runs BENCH_BUSY_SECONDS (default 20) on the busy page (a
# video tile that changes everywhere in every frame), where every encoder
# has more to say than its bitrate: does it deliver it and keep up? H.264
# also starts BENCH_STARTS (default 5) more times for 5 s, for the median
# time to the first frame.
# Then scripts/bench-capacity.sh measures the cost table and the density
# curve (BENCH_CAPACITY=0: not).
# Settings: BENCH_CODECS (default "H264 H264HP H265 VP8 VP9 H263 H263P"),
# BENCH_SIZES (default "640x360x15x500 1280x720x30x2000": WxHxFPSxKBIT),
# BENCH_TRANSCODER_SECONDS, BENCH_BUSY_SECONDS, BENCH_STARTS, BENCH_ANCHOR=0
# (keep the anchor's last figures), BENCH_CPUS (a taskset CPU list every run
# is pinned to, e.g. 6-8; default: none), BENCH_QUICK=1 (10 s runs, 6 s on
# the busy page, no repeated starts: for development), BUILD_DIR. Writes
# RESULTS_DIR/<codec><size>.txt, <codec><size>.busy (size: "" for the first
# size, "-720p" and so on for the others), starts.txt, anchor<size>.txt,
# summary.txt and bench/transcoder/README.md.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(cd "${BUILD_DIR:-$ROOT/build}" && pwd)" || { echo "no build tree" >&2; exit 2; }
RESULTS="${1:-$ROOT/bench/transcoder/results}"
CODECS=(${BENCH_CODECS:-H264 H264HP H265 VP8 VP9 H263 H263P})
DURATION="${BENCH_TRANSCODER_SECONDS:-60}"
BUSY_DURATION="${BENCH_BUSY_SECONDS:-20}"
STARTS="${BENCH_STARTS:-5}"
if [[ "${BENCH_QUICK:-0}" == 1 ]]; then
  DURATION="${BENCH_TRANSCODER_SECONDS:-10}" BUSY_DURATION="${BENCH_BUSY_SECONDS:-6}" STARTS="${BENCH_STARTS:-0}"
fi
SIZES=(${BENCH_SIZES:-640x360x15x500 1280x720x30x2000})
README="$ROOT/bench/transcoder/README.md"
PIN=()
[[ -n "${BENCH_CPUS:-}" ]] && PIN=(taskset -c "$BENCH_CPUS")
# Every run reports its per-element latency (scripts/demo.sh passes it on).
export TRANSCODER_TRACE_STAGES=1

# WIDTH HEIGHT FPS KBIT and the result files' suffix of one BENCH_SIZES entry.
use_size() {
  IFS=x read -r WIDTH HEIGHT FPS KBIT <<<"$1"
  TAG=""
  [[ "$1" != "${SIZES[0]}" ]] && TAG="-${HEIGHT}p"
}

log() { printf '%s bench-transcoder: %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
load1() { cut -d' ' -f1 /proc/loadavg; }
value() { sed -n "s/^$2=//p" "$1" 2>/dev/null | tail -n 1; }

mkdir -p "$RESULTS"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/siptranslator-bench-transcoder-XXXXXX")"

# --- the anchor: what a user would script without the service ---------------
PIDS=()
stop_all() {
  trap '' INT TERM
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 1
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  PIDS=()
}
trap 'stop_all; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {  # file seconds pattern
  local deadline=$((SECONDS + $2))
  until grep -qE -- "$3" "$1" 2>/dev/null; do (( SECONDS >= deadline )) && return 1; sleep 0.2; done
}

run_anchor() {
  local out="$WORK/anchor" port tee_port display
  mkdir -p "$out"
  command -v ffmpeg >/dev/null || { log "ffmpeg missing (make deps-demo installs it): no anchor"; return 1; }
  command -v chromium >/dev/null || { log "chromium missing: no anchor"; return 1; }
  "$BUILD_DIR/fake-platform" --listen 127.0.0.1:0 --page 127.0.0.1:0 >"$out/platform.log" 2>&1 &
  PIDS+=($!)
  wait_for "$out/platform.log" 30 '^listening on ' || { log "anchor: the page did not start"; return 1; }
  local url
  url="$(sed -n 's/^conference page on //p' "$out/platform.log")bench-conference"
  port="$(free_udp_port)"
  python3 "$ROOT/scripts/g2g_probe.py" --port "$port" --codec H264 --width $WIDTH --height $HEIGHT \
    --status "$out/probe.status" --csv "$out/latency.csv" >"$out/probe.log" 2>&1 &
  PIDS+=($!)
  python3 "$ROOT/scripts/rtp_tee.py" --listen 127.0.0.1:0 --forward "127.0.0.1:$port" --codec H264 \
    --status "$out/tee.status" >"$out/tee.log" 2>&1 &
  PIDS+=($!)
  wait_for "$out/tee.log" 30 '^receiving on ' || { log "anchor: the endpoint did not start"; return 1; }
  tee_port="$(sed -n 's/^receiving on .*://p' "$out/tee.log")"

  local t0_ms=$(( $(date +%s%N) / 1000000 ))
  exec 9>"$out/displayfd"
  "${PIN[@]}" Xvfb -displayfd 9 -screen 0 ${WIDTH}x${HEIGHT}x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
  local xvfb=$!
  PIDS+=($xvfb)
  exec 9>&-
  wait_for "$out/displayfd" 15 '^[0-9]+' || { log "anchor: Xvfb did not start"; return 1; }
  display=":$(head -n1 "$out/displayfd")"
  DISPLAY="$display" "${PIN[@]}" chromium --no-sandbox --disable-gpu --no-first-run --kiosk --window-position=0,0 \
    --window-size=$WIDTH,$HEIGHT --user-data-dir="$out/profile" "$url" >"$out/chromium.log" 2>&1 &
  local browser=$!
  PIDS+=($browser)
  "${PIN[@]}" ffmpeg -nostdin -loglevel error -f x11grab -framerate $FPS -video_size ${WIDTH}x${HEIGHT} -draw_mouse 0 \
    -i "$display" -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -pix_fmt yuv420p \
    -b:v ${KBIT}k -maxrate ${KBIT}k -bufsize $((KBIT / 10))k -payload_type 96 \
    -f rtp "rtp://127.0.0.1:$tee_port?pkt_size=1300" >"$out/ffmpeg.log" 2>&1 &
  local enc=$!
  PIDS+=($enc)

  local deadline=$((SECONDS + 60))
  until [[ "$(value "$out/tee.status" packets)" =~ ^[1-9] ]]; do
    (( SECONDS >= deadline )) && { log "anchor: no datagram"; return 1; }
    sleep 0.2
  done
  local first_dgram_ms
  first_dgram_ms="$(value "$out/tee.status" first_ms)"
  sleep 5
  local c0 c1 b0 b1 n0 n1 l0 l1
  n0=$(date +%s%N); c0=$(python3 "$ROOT/scripts/proc_cpu.py" $xvfb $browser $enc | cut -d' ' -f1)
  b0=$(value "$out/tee.status" bytes); l0=$(load1)
  sleep "$DURATION"
  n1=$(date +%s%N); c1=$(python3 "$ROOT/scripts/proc_cpu.py" $xvfb $browser $enc | cut -d' ' -f1)
  b1=$(value "$out/tee.status" bytes); l1=$(load1)
  sleep 1
  local s; s=$(awk -v a="$n0" -v b="$n1" 'BEGIN{printf "%.1f", (b-a)/1e9}')
  {
    echo "codec=ffmpeg-x11grab-libx264"
    echo "size=${WIDTH}x${HEIGHT}"
    echo "framerate=$FPS"
    echo "requested_kbit=$KBIT"
    echo "delivered_kbit=$(awk -v a="$b0" -v b="$b1" -v s="$s" 'BEGIN{printf "%.0f", (b-a)*8/s/1000}')"
    echo "first_datagram_s=$(awk -v a="$t0_ms" -v b="$first_dgram_ms" 'BEGIN{printf "%.2f", (b-a)/1000}')"
    echo "first_frame_s=$(awk -v a="$t0_ms" -v b="$(value "$out/probe.status" first_frame_ms)" 'BEGIN{printf "%.2f", (b > 0 ? (b-a)/1000 : -1)}')"
    for k in p50_ms p95_ms slope_ms_per_min first10_ms last10_ms; do echo "g2g_$k=$(value "$out/probe.status" $k)"; done
    echo "frames=$(value "$out/probe.status" frames)"
    echo "blank_frames=$(value "$out/probe.status" blank)"
    echo "cores=$(awk -v a="$c0" -v b="$c1" -v s="$s" 'BEGIN{printf "%.2f", (b-a)/s}')"
    echo "cost_window_s=$s"
    echo "load_before=$l0"
    echo "load_after=$l1"
    echo "problems=0"
  } >"$RESULTS/anchor$TAG.txt"
  stop_all
}

# The median of each stage over the transcoder's reports (the first left
# out: it holds the start), as stages=name:ms,... in pipeline order.
stages_of() {  # service.log
  python3 - "$1" <<'PY'
import re, statistics, sys
reports = []
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"latency stages \(ms behind capture[^)]*\):((?: [^ =\\\"]+=-?[0-9.]+)+)", line)
    if m:
        reports.append([kv.split("=") for kv in m.group(1).split()])
reports = reports[1:] or reports
names = []
for r in reports:
    for k, _ in r:
        if k not in names:
            names.append(k)
vals = {k: [float(v) for r in reports for kk, v in r if kk == k] for k in names}
print("stages=" + ",".join(f"{k}:{statistics.median(vals[k]):.1f}" for k in names if vals[k]))
PY
}

# Only the codecs of this run are measured anew (BENCH_CODECS=VP9 repeats
# one); the tables take every codec's latest file.
rm -f "$RESULTS/summary.txt"
for size in "${SIZES[@]}"; do
  use_size "$size"
  for codec in "${CODECS[@]}"; do
    name="$codec$TAG"
    rm -f "$RESULTS/$name.txt" "$RESULTS/$name.log"
    log "$name: one output for $DURATION s at ${WIDTH}x${HEIGHT} ${FPS} fps $KBIT kbit/s (load $(load1))"
    if DEMO_OUT="$WORK/$name" "${PIN[@]}" "$ROOT/scripts/demo.sh" --codec "$codec" --resolution ${WIDTH}x${HEIGHT} \
        --bitrate $KBIT --framerate $FPS --duration $((DURATION + 5)) --build-dir "$BUILD_DIR" \
        >"$WORK/$name.log" 2>&1; then
      log "$name: done"
    else
      log "$name: the demo reported problems (kept in $RESULTS/$name.log)"
    fi
    cp "$WORK/$name.log" "$RESULTS/$name.log"
    if [[ -f "$WORK/$name/summary.txt" ]]; then
      { cat "$WORK/$name/summary.txt"; stages_of "$WORK/$name/service.log"; } >"$RESULTS/$name.txt"
    else
      printf 'codec=%s\nproblems=aborted\n' "$codec" >"$RESULTS/$name.txt"
    fi

    rm -f "$RESULTS/$name.busy"
    log "$name: busy page for $BUSY_DURATION s (load $(load1))"
    DEMO_OUT="$WORK/$name-busy" "${PIN[@]}" "$ROOT/scripts/demo.sh" --codec "$codec" --resolution ${WIDTH}x${HEIGHT} \
      --bitrate $KBIT --framerate $FPS --duration "$BUSY_DURATION" --page busy --build-dir "$BUILD_DIR" \
      >"$WORK/$name-busy.log" 2>&1 || log "$name: the busy-page run reported problems"
    if [[ -f "$WORK/$name-busy/summary.txt" ]]; then
      { cat "$WORK/$name-busy/summary.txt"; stages_of "$WORK/$name-busy/service.log"
        echo "guard_dropped=$(grep -oE 'rate guard: [0-9]+ frames dropped' "$WORK/$name-busy/service.log" |
          awk '{n += $3} END {print n + 0}')"; } >"$RESULTS/$name.busy"
    else
      printf 'codec=%s\nproblems=aborted\n' "$codec" >"$RESULTS/$name.busy"
    fi

    if [[ "$name" == H264 ]] && (( STARTS > 0 )); then
      rm -f "$RESULTS/starts.txt"
      frames=() datagrams=()
      for ((i = 1; i <= STARTS; i++)); do
        log "H264: start $i of $STARTS (load $(load1))"
        DEMO_OUT="$WORK/start-$i" "${PIN[@]}" "$ROOT/scripts/demo.sh" --codec H264 --resolution ${WIDTH}x${HEIGHT} \
          --bitrate $KBIT --framerate $FPS --duration 5 --build-dir "$BUILD_DIR" >"$WORK/start-$i.log" 2>&1
        frames+=("$(value "$WORK/start-$i/summary.txt" first_frame_s)")
        datagrams+=("$(value "$WORK/start-$i/summary.txt" first_datagram_s)")
      done
      { echo "first_frame_s_runs=$(IFS=,; echo "${frames[*]}")"
        echo "first_datagram_s_runs=$(IFS=,; echo "${datagrams[*]}")"
        echo "load_after=$(load1)"; } >"$RESULTS/starts.txt"
    fi
  done
  if [[ "${BENCH_ANCHOR:-1}" == 1 ]]; then
    log "anchor$TAG: ffmpeg x11grab for $DURATION s at ${WIDTH}x${HEIGHT} ${FPS} fps (load $(load1))"
    rm -f "$RESULTS/anchor$TAG.txt"
    run_anchor || printf 'codec=ffmpeg-x11grab-libx264\nproblems=failed\n' >"$RESULTS/anchor$TAG.txt"
  fi
done

# What an output costs per codec and size (admission's cost table) and how
# many H.264 outputs fit in real time: scripts/bench-capacity.sh.
if [[ "${BENCH_CAPACITY:-1}" == 1 ]]; then
  log "capacity: the cost table and the density curve (scripts/bench-capacity.sh)"
  BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/bench-capacity.sh" all "$RESULTS" || log "the capacity part reported problems"
fi

python3 - "$RESULTS" "$README" "$DURATION" <<'PY'
import os, sys
results, readme, duration = sys.argv[1], sys.argv[2], sys.argv[3]

def read(path):
    d = {}
    try:
        for line in open(path):
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                d[k] = v
    except OSError:
        pass
    return d

order = ["H264", "H264HP", "H265", "VP8", "VP9", "H263", "H263P"]
tags = ["", "-720p"]
def key(c):
    base, _, tag = c.partition("-")
    tag = "-" + tag if tag else ""
    return (tags.index(tag) if tag in tags else len(tags), tag,
            order.index(base) if base in order else len(order), base)
codecs = [f[:-4] for f in os.listdir(results)
          if f.endswith(".txt") and not f.startswith(("anchor", "summary", "starts", "density"))]
codecs.sort(key=key)
rows = {c: read(os.path.join(results, c + ".txt")) for c in codecs}
busy = {c: read(os.path.join(results, c + ".busy")) for c in codecs}
anchors = {t: read(os.path.join(results, f"anchor{t}.txt")) for t in tags}
anchor = anchors[""]
starts = read(os.path.join(results, "starts.txt"))

def tag_of(c):
    return "-" + c.partition("-")[2] if "-" in c else ""

def runs(key):
    vals = []
    for v in starts.get(key, "").split(","):
        try:
            vals.append(float(v))
        except ValueError:
            pass
    return sorted(vals)

def median(vals):
    if not vals:
        return None
    m = len(vals) // 2
    return vals[m] if len(vals) % 2 else (vals[m - 1] + vals[m]) / 2

def num(d, k):
    try:
        return float(d.get(k, ""))
    except ValueError:
        return None

def cell(d, k, nd=0):
    v = num(d, k)
    return "NA" if v is None else f"{v:.{nd}f}"

h = rows.get("H264", {})
vp9 = rows.get("VP9", {})
ratio = None
if num(h, "cores") is not None and num(anchor, "cores"):
    ratio = num(h, "cores") / num(anchor, "cores")
# The first frame from the median of the repeated starts (the long run's own
# start among them) where they were made.
first_frames = sorted(runs("first_frame_s_runs") + ([num(h, "first_frame_s")] if num(h, "first_frame_s") else []))
first_frame = median(first_frames)
# The worst codec's p50 behind the page less the anchor's at the same size,
# and the highest and lowest delivered/requested ratio on the busy page.
behind = [num(rows[c], "g2g_p50_ms") - num(anchors.get(tag_of(c), {}), "g2g_p50_ms") for c in codecs
          if num(rows[c], "g2g_p50_ms") is not None and num(anchors.get(tag_of(c), {}), "g2g_p50_ms") is not None]
busy_ratios = [num(busy[c], "delivered_kbit") / num(busy[c], "requested_kbit") for c in codecs
               if num(busy[c], "delivered_kbit") is not None and num(busy[c], "requested_kbit")]
line = (f"g2g_p50_ms_h264={cell(h, 'g2g_p50_ms')} g2g_slope_ms_per_min_vp9={cell(vp9, 'g2g_slope_ms_per_min', 1)} "
        f"first_frame_s_h264={'NA' if first_frame is None else f'{first_frame:.2f}'} "
        f"cores_per_output_h264={cell(h, 'cores', 2)} "
        f"cores_vs_ffmpeg_h264={'NA' if ratio is None else f'{ratio:.2f}'} "
        f"g2g_p50_vs_anchor={'NA' if not behind else f'{max(behind):.0f}'} "
        f"bitrate_busy_max_ratio={'NA' if not busy_ratios else f'{max(busy_ratios):.2f}'} "
        f"bitrate_busy_min_ratio={'NA' if not busy_ratios else f'{min(busy_ratios):.2f}'}")
density = read(os.path.join(results, "density.txt"))
if density.get("summary"):
    line += " " + density["summary"]
with open(os.path.join(results, "summary.txt"), "w") as f:
    f.write(line + "\n")

def stages(d):
    out = []
    for item in d.get("stages", "").split(","):
        if ":" in item:
            k, v = item.rsplit(":", 1)
            try:
                out.append((k, float(v)))
            except ValueError:
                pass
    return out

# Stage groups of the capture part and tail, each the growth of "behind
# capture" across its elements (the tail's elements differ by codec).
GROUPS = [("capture", ("ximagesrc",)), ("queue", ("queue0",)), ("convert + scale", ("videoconvert", "videoscale")),
          ("videorate", ("videorate", "capsfilter0")), ("queue", ("queue1",)), ("encoder", ("encoder",)),
          ("payloader", ("pay",)), ("to the sink", ("capsfilter", "udpsink"))]

def decomposition(d):
    st = [(k, v) for k, v in stages(d) if not k.endswith((".wait", ".latency", ".capture"))]
    if not st:
        return None
    cells, prev, gi = [], 0.0, 0
    sums = [0.0] * len(GROUPS)
    for k, v in st:
        for i in range(gi, len(GROUPS)):
            if any(p in k for p in GROUPS[i][1]) and not (GROUPS[i][0] == "payloader" and "capsfilter" in k):
                gi = i
                break
        sums[gi] += v - prev
        prev = v
    wait = dict(stages(d)).get("udpsink.wait", 0.0)
    page = dict(stages(d)).get("page.capture")
    total = prev + wait
    p50 = num(d, "g2g_p50_ms")
    rest = None if p50 is None else p50 - total - (page or 0.0)
    return (["NA" if page is None else f"{page:.0f}"] + [f"{x:.1f}" for x in sums] +
            [f"{wait:.1f}", f"{total:.1f}", cell(d, "g2g_p50_ms"),
             "NA" if rest is None else f"{rest:.0f}" + ("" if page is not None else " (with page → capture)")])

def delivered(d):
    req, dlv = num(d, "requested_kbit"), num(d, "delivered_kbit")
    share = "NA" if not req or dlv is None else f"{100 * dlv / req:.0f} %"
    return f"{cell(d, 'delivered_kbit')} / {cell(d, 'requested_kbit')} ({share})"

def latency(d):
    return (f"{cell(d, 'g2g_p50_ms')} | {cell(d, 'g2g_p95_ms')} | {cell(d, 'g2g_slope_ms_per_min', 1)} | "
            f"{cell(d, 'g2g_first10_ms')} → {cell(d, 'g2g_last10_ms')} | {cell(d, 'cores', 2)}")

def outcome(d):
    return (f"{d.get('blank_frames', 'NA')} | {d.get('load_before', 'NA')} → {d.get('load_after', 'NA')} | "
            f"{d.get('problems', 'NA')}")

def row(name, d):
    return (f"| {name} | {d.get('size', 'NA')} | {cell(d, 'first_datagram_s', 2)} | {cell(d, 'first_frame_s', 2)} | "
            f"{latency(d)} | {delivered(d)} | {outcome(d)} |")

def busy_row(name, d):
    return f"| {name} | {delivered(d)} | {d.get('guard_dropped', 'NA')} | {latency(d)} | {outcome(d)} |"

out = ["# Transcoder: the picture a SIP participant sees", "",
       "Written by `scripts/bench-transcoder.sh` (part of `make bench`; alone: `scripts/bench.sh transcoder`); "
       "do not edit by hand, except the section \"Browser recovery\" (kept as it stands).", "",
       f"Per codec one output through the whole system (the service, the local container manager, the reference "
       f"transcoder with Chromium showing the stand-in conference page on Xorg's dummy display at twice the "
       f"output's frame rate, at most 60 Hz) at 640x360, 15 fps, 500 kbit/s (the demo's default bitrate) and at "
       f"1280x720 (rows marked -720p), 30 fps, 2000 kbit/s (the bitrate the control protocol's example gives "
       f"1280x720) (H.263 codecs: 352x288 and 704x576, the nearest standard sizes), streamed for {duration} s "
       "after the first datagram; the anchor is Chromium on Xvfb (where it paints at 60 Hz) captured by "
       "`ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency -f rtp` at the same size, rate "
       "and bitrate, on the same page, in the same run. Every process of a run is pinned to the same CPUs "
       "(`BENCH_CPUS`, `taskset`) when the run names them.", "",
       "- Latency behind the page: the page paints into every frame a row of 35 black/white blocks holding its "
       "paint time in ms; the receiver (`scripts/g2g_probe.py`: rtpjitterbuffer latency=50, decoder, GRAY8) "
       "decodes it from every frame and subtracts it from the time the frame was decoded. It is an upper bound "
       "of glass-to-glass latency: rendering, capture, encoding, the relay, 50 ms of jitter buffer and decoding. "
       "Slope: least-squares slope of that latency over the run (0 = not falling behind).",
       "- First datagram / first frame: seconds from AddOutput (anchor: from starting Xvfb) to the first RTP "
       "datagram at the endpoint and to the first decoded frame whose time stamp reads (a frame showing the page).",
       "- Cores: CPU seconds (user + system, from /proc) of everything the output runs (container manager, "
       "transcoder, Xorg, Chromium; anchor: Xvfb, Chromium, ffmpeg) divided by the wall-clock seconds of the "
       "steady part of the run. CPU seconds, not wall-clock: a loaded machine stretches the work but adds "
       "little CPU to it.",
       "- Delivered: RTP bytes (with headers) that reached the endpoint per second over the same window.", "",
       "**Figures taken while the machine is loaded are pessimistic.** The load average (1 min) before and after "
       "each run stands beside it; on this shared 2-core machine other builds ran at the same time, which "
       "delays frames (latency, first-frame times) and makes Chromium drop and repeat work. The CPU figures "
       "move least.", "",
       "| Output | Size | First datagram (s) | First page frame (s) | p50 (ms) | p95 (ms) | Slope (ms/min) | "
       "First → last 10 s (ms) | Cores | Delivered / requested kbit/s | Blank frames | Load | Problems |",
       "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
for t in tags:
    for c in codecs:
        if tag_of(c) == t:
            out.append(row(c, rows[c]))
    if anchors[t]:
        out.append(row(f"ffmpeg x11grab anchor{t} (H.264)", anchors[t]))

decomp = [(c, decomposition(rows[c])) for c in codecs]
if any(d for _, d in decomp):
    out += ["", "## Where the latency goes", "",
            "Per output (the runs above), the median over the run of how far behind its capture time a frame "
            "leaves each stage of the transcoder's pipeline, as the transcoder reports it (`TRANSCODER_TRACE_STAGES=1`: "
            "a pad probe per element compares the clock's running time with the frame's time stamp, which the "
            "capture element takes when it grabs the screen), as the growth per stage in ms. Sink clock wait: how "
            "long the sink holds a frame on the clock before it sends (the pipeline's reported latency less what "
            "the frame is already behind; 0 when it does not sync). Page → capture: how long after the page "
            "painted it a frame was grabbed (the transcoder reads the page's time stamp from the captured frame "
            "itself): the browser's compositing and presentation, the display's refresh and where the capture "
            "falls between two of them. Relay and receiver: the end-to-end p50 less both, that is the service's "
            "relay, the endpoint and the receiver (jitter buffer, depayloader, decoder). The anchor's p50 is all "
            "of that plus ffmpeg's capture and encoding, which it does not report apart. Medians of different "
            "stages do not add up exactly to the end-to-end median.", "",
            "| Output | page → capture | " + " | ".join(g for g, _ in GROUPS) + " | sink clock wait | "
            "transcoder total | end-to-end p50 | relay and receiver |",
            "|---|" + "---|" * (len(GROUPS) + 5)]
    for c, d in decomp:
        if d:
            out.append(f"| {c} | " + " | ".join(d) + " |")
    for t in tags:
        if anchors[t]:
            out.append(f"| ffmpeg x11grab anchor{t} | " + " | ".join(["–"] * (len(GROUPS) + 3)) +
                       f" | {cell(anchors[t], 'g2g_p50_ms')} | – |")

if any(busy[c] for c in codecs):
    out += ["", "## On a busy page", "",
            "The same outputs for a shorter run on the busy page: a video tile of 40x22 blocks behind the text "
            "whose colours all change in every frame, so that every encoder has more to say than its bitrate. "
            "On the still page above an encoder rightly spends less than its bitrate (little changes); here it "
            "shows whether it delivers the bitrate and keeps up with the page while doing so. The transcoder "
            "sets libvpx to constant rate with frame dropping and gives the libavcodec encoders a rate-control "
            "buffer where the text leaves them at their defaults; the H.263 encoders still reach their largest "
            "quantizer (31, the codec's bound) on this page and sent 163-170 % of the bitrate with that alone, so "
            "the transcoder's rate guard drops raw frames before the encoder while it is more than a second's "
            "worth of bitrate ahead (Frames dropped: the guard's count over the run, from its console).", "",
            "| Output | Delivered / requested kbit/s | Frames dropped | p50 (ms) | p95 (ms) | Slope (ms/min) | "
            "First → last 10 s (ms) | Cores | Blank frames | Load | Problems |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for c in codecs:
        if busy[c]:
            out.append(busy_row(c, busy[c]))

if first_frames:
    out += ["", "## Time to the first page frame (H.264)", "",
            f"{len(first_frames)} starts (the long run's and {len(runs('first_frame_s_runs'))} of 5 s each, one "
            "after another): seconds from AddOutput to the first decoded frame showing the page: "
            + ", ".join(f"{v:.1f}" for v in first_frames)
            + f"; median {first_frame:.2f} s, spread {first_frames[0]:.1f}–{first_frames[-1]:.1f} s. "
            "First datagram: " + ", ".join(f"{v:.1f}" for v in runs("first_datagram_s_runs")) + " s."]
if density:
    out += ["", "## Cost per output and density", "",
            "What an output costs per codec, size and frame rate (the table admission control's cost model is "
            "fitted to): [cost_table.md](cost_table.md). How many H.264 640x360 15 fps outputs "
            f"CPUs {density.get('cpus', '?')} of this shared machine carry in real time, beside the anchor: "
            f"[density.md](density.md) (knee: {density.get('knee_outputs', '?')} outputs)."]
# The browser recovery section is written by hand from
# scripts/bench-browser-recovery.sh: carried over as it stands.
try:
    previous = open(readme).read()
except OSError:
    previous = ""
start = previous.find("\n## Browser recovery\n")
if start >= 0:
    end = previous.find("\n## ", start + 1)
    out += [previous[start:end if end >= 0 else len(previous)].rstrip("\n")]
out += ["", "## Summary line", "", line, ""]
with open(readme, "w") as f:
    f.write("\n".join(out))
print(line)
PY

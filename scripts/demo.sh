#!/usr/bin/env bash
# The service's main job on one machine (run by `make demo`):
#
#   stand-in platform + conference page  →  siptranslator  →  transcoder
#   (browser, GStreamer encoder)  →  RTP relay  →  "SIP endpoint" (rtp_tee.py)
#   →  GStreamer receiver (depayload, decode, about one PNG per second)
#
# It adds one output with siptranslatorctl, keeps it alive with SetOutputLive,
# sends a NACK for a received packet and a key-frame request, prints what
# happened, then removes the output and stops the service with SIGTERM.
# Every process it started is gone when it ends, on every exit path.
#
# Options (flags, or the environment variables in brackets, so that
# `make demo CODEC=VP8 DURATION=60` works):
#   --codec CODEC          [CODEC]       H264 (default), H264HP, H265, VP8, VP9, H263, H263P
#   --resolution WxH       [RESOLUTION]  picture size (default 640x360; H.263 codecs: a standard size)
#   --bitrate KBITS        [BITRATE]     encoder bitrate in kbit/s (default 500)
#   --framerate N          [FRAMERATE]   frames per second (default 15)
#   --duration SECONDS     [DURATION]    how long to stream once video arrives (default 30)
#   --source SOURCE        [TRANSCODER_SOURCE]  browser (default: the conference page in
#                                        Chromium), testpicture or videotestsrc
#   --page KIND            [PAGE]        still (default: text, a clock and a moving ball) or
#                                        busy (a video tile behind it that changes everywhere
#                                        in every frame: the encoder's worst case)
#   --container-manager M  [CONTAINER_MANAGER]  local (default: the build's local manager),
#                                        podman, docker or a path
#   --image NAME           [TRANSCODER_IMAGE]  image for podman/docker (default siptranslator/transcoder)
#   --out DIR              [DEMO_OUT]    where logs and frames go (default build/demo)
#   --build-dir DIR        [BUILD_DIR]   the build tree (default build)
#   --check-only                         check the options and stop (make demo does this
#                                        before it installs packages and builds)
#
# It fails (exit 1, with the reason) when a step fails, when the output was
# dropped, when decoded frames are blank or never show the page, or when the
# picture falls behind the page (its latency grows while it runs); the
# latency is read from the time stamp the conference page paints into every
# frame (scripts/g2g_probe.py). Exit 2: bad options or a missing prerequisite.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CODEC="${CODEC:-H264}"
RESOLUTION="${RESOLUTION:-640x360}"
BITRATE="${BITRATE:-500}"
FRAMERATE="${FRAMERATE:-15}"
DURATION="${DURATION:-30}"
SOURCE="${TRANSCODER_SOURCE:-browser}"
PAGE="${PAGE:-still}"
MANAGER="${CONTAINER_MANAGER:-local}"
IMAGE="${TRANSCODER_IMAGE:-siptranslator/transcoder}"
OUT="${DEMO_OUT:-}"
BUILD="${BUILD_DIR:-$ROOT/build}"
CHECK_ONLY=0

usage() { sed -n '2,/^set -uo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }
die() { echo "demo: $*" >&2; exit 2; }    # bad options or a missing prerequisite
abort() { echo "demo: $*" >&2; exit 1; }  # a step failed (the exit trap stops what runs)

while [[ $# -gt 0 ]]; do
  case "$1" in
    --codec) CODEC="${2:?}"; shift 2 ;;
    --resolution) RESOLUTION="${2:?}"; shift 2 ;;
    --bitrate) BITRATE="${2:?}"; shift 2 ;;
    --framerate) FRAMERATE="${2:?}"; shift 2 ;;
    --duration) DURATION="${2:?}"; shift 2 ;;
    --source) SOURCE="${2:?}"; shift 2 ;;
    --page) PAGE="${2:?}"; shift 2 ;;
    --container-manager) MANAGER="${2:?}"; shift 2 ;;
    --image) IMAGE="${2:?}"; shift 2 ;;
    --out) OUT="${2:?}"; shift 2 ;;
    --build-dir) BUILD="${2:?}"; shift 2 ;;
    --check-only) CHECK_ONLY=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown option $1" ;;
  esac
done

# The options first, before anything is installed, built or started; each
# message names the make variable and the flag.
CODEC="${CODEC^^}"
[[ "$BITRATE" =~ ^[1-9][0-9]*$ ]] && (( BITRATE <= 100000 )) ||
  die "BITRATE (--bitrate) is kbit/s from 1 to 100000, e.g. BITRATE=500; got '$BITRATE'"
[[ "$FRAMERATE" =~ ^[1-9][0-9]*$ ]] && (( FRAMERATE <= 60 )) ||
  die "FRAMERATE (--framerate) is frames per second from 1 to 60, e.g. FRAMERATE=15; got '$FRAMERATE'"
[[ "$DURATION" =~ ^[1-9][0-9]*$ ]] || die "DURATION (--duration) is seconds, e.g. DURATION=30; got '$DURATION'"
[[ "$RESOLUTION" =~ ^([1-9][0-9]*)x([1-9][0-9]*)$ ]] ||
  die "RESOLUTION (--resolution) is WxH, e.g. RESOLUTION=640x360; got '$RESOLUTION'"
WIDTH="${BASH_REMATCH[1]}"
HEIGHT="${BASH_REMATCH[2]}"
# The encoders take even sizes only (4:2:0 chroma); odd ones make the
# transcoder's pipeline fail and the output be dropped.
(( WIDTH >= 64 && HEIGHT >= 64 && WIDTH <= 4096 && HEIGHT <= 2304 )) ||
  die "RESOLUTION (--resolution) must be from 64x64 to 4096x2304; got $RESOLUTION"
(( WIDTH % 2 == 0 && HEIGHT % 2 == 0 )) ||
  die "RESOLUTION (--resolution) must have an even width and height (the encoders take 4:2:0 pictures); got $RESOLUTION"
case "$SOURCE" in browser|testpicture|videotestsrc) ;;
  *) die "TRANSCODER_SOURCE (--source) is browser, testpicture or videotestsrc; got '$SOURCE'" ;; esac
case "$PAGE" in still) PAGE_FLAGS=() ;; busy) PAGE_FLAGS=(--page-busy) ;;
  *) die "PAGE (--page) is still or busy; got '$PAGE'" ;; esac
case "$MANAGER" in
  local|podman|docker|*/podman|*/docker) ;;
  */*) [[ -x "$MANAGER" ]] || die "CONTAINER_MANAGER (--container-manager) $MANAGER is not an executable file" ;;
  *) die "CONTAINER_MANAGER (--container-manager) is local, podman, docker or a path; got '$MANAGER'" ;;
esac

# Payload type, RTP caps and the receiving elements per codec.
PAYLOAD=96
case "$CODEC" in
  H264|H264HP) ENC_NAME=H264; RECV="rtph264depay ! h264parse ! avdec_h264" ;;
  H265) ENC_NAME=H265; RECV="rtph265depay ! h265parse ! avdec_h265" ;;
  VP8) ENC_NAME=VP8; RECV="rtpvp8depay ! vp8dec" ;;
  VP9) ENC_NAME=VP9; RECV="rtpvp9depay ! vp9dec" ;;
  H263) ENC_NAME=H263; PAYLOAD=34; RECV="rtph263depay ! avdec_h263" ;;
  H263P) ENC_NAME=H263-1998; RECV="rtph263pdepay ! avdec_h263" ;;
  *) die "CODEC (--codec) is H264, H264HP, H265, VP8, VP9, H263 or H263P; got '$CODEC'" ;;
esac

# H.263 encoders take only the standard picture sizes: the largest one that
# fits the requested width, at least sub-QCIF.
if [[ "$CODEC" == H263 || "$CODEC" == H263P ]]; then
  chosen="128x96"
  for s in 128x96 176x144 352x288 704x576 1408x1152; do
    (( ${s%x*} <= WIDTH )) && chosen="$s"
  done
  if [[ "$chosen" != "${WIDTH}x${HEIGHT}" ]]; then
    echo "demo: $CODEC takes only standard picture sizes: using $chosen instead of ${WIDTH}x${HEIGHT}"
    WIDTH="${chosen%x*}"
    HEIGHT="${chosen#*x}"
  fi
fi

(( CHECK_ONLY )) && exit 0

BUILD="$(cd "$BUILD" 2>/dev/null && pwd)" || die "no build directory $BUILD (BUILD_DIR, --build-dir; run make build)"
OUT="${OUT:-$BUILD/demo}"

SERVICE_BIN="$BUILD/siptranslator"
PLATFORM_BIN="$BUILD/fake-platform"
CTL_BIN="$BUILD/siptranslatorctl"
LOCALCTR_BIN="$BUILD/tools/containerd-local/siptranslator-localctr"
for b in "$SERVICE_BIN" "$PLATFORM_BIN" "$CTL_BIN"; do
  [[ -x "$b" ]] || die "$b is missing (run make build)"
done
command -v gst-launch-1.0 >/dev/null || die "gst-launch-1.0 is missing (run make deps-demo)"
command -v python3 >/dev/null || die "python3 is missing (run make deps-demo)"
command -v curl >/dev/null || die "curl is missing (run make deps-demo)"

# The container manager: the local one runs the build's reference transcoder
# as a child process; podman and docker run the image of tools/transcoder.
EXTRA_FLAGS="-e,TRANSCODER_SOURCE=$SOURCE"
# The transcoder's per-element latency report (the transcoder bench reads it).
[[ -n "${TRANSCODER_TRACE_STAGES:-}" ]] && EXTRA_FLAGS+=",-e,TRANSCODER_TRACE_STAGES=$TRANSCODER_TRACE_STAGES"
case "$MANAGER" in
  local)
    [[ -x "$LOCALCTR_BIN" ]] || die "$LOCALCTR_BIN is missing (run make build)"
    [[ -x "$BUILD/tools/transcoder/siptranslator-transcoder" ]] || die "the reference transcoder is not built (run make build)"
    MANAGER_CMD="$LOCALCTR_BIN"
    CONTAINER_IMAGE=siptranslator-transcoder
    ;;
  podman|docker|*/podman|*/docker)
    MANAGER_CMD="$(command -v "$MANAGER")" || die "CONTAINER_MANAGER=$MANAGER: $MANAGER is not installed"
    "$MANAGER_CMD" image inspect "$IMAGE" >/dev/null 2>&1 ||
      die "image $IMAGE not found; build it first: CONTAINER_MANAGER=$MANAGER TRANSCODER_IMAGE=$IMAGE make image"
    CONTAINER_IMAGE="$IMAGE"
    # Host networking: the container reaches the conference page and the
    # service's video port on 127.0.0.1, and the service its control port.
    EXTRA_FLAGS="--network=host,--shm-size=1g,$EXTRA_FLAGS"
    if [[ "$(basename "$MANAGER_CMD")" == podman ]]; then
      EXTRA_FLAGS="--runtime=${PODMAN_RUNTIME:-runc},--ulimit=nofile=20000:20000,--ulimit=nproc=32768:32768,$EXTRA_FLAGS"
    fi
    ;;
  *)
    MANAGER_CMD="$MANAGER"
    [[ -x "$MANAGER_CMD" ]] || die "container manager $MANAGER_CMD is not executable"
    CONTAINER_IMAGE="$IMAGE"
    ;;
esac

rm -rf "$OUT"
mkdir -p "$OUT/frames" || die "can't create $OUT"

# Running containers of the image, by id; those running before the demo are
# not its own.
containers_of_image() {
  local id
  id="$("$MANAGER_CMD" image inspect --format '{{.Id}}' "$CONTAINER_IMAGE" 2>/dev/null)" || return 0
  "$MANAGER_CMD" ps -q --no-trunc --filter "ancestor=$id" 2>/dev/null | sort
}
case "$MANAGER" in
  podman|docker|*/podman|*/docker) CONTAINERS_BEFORE="$(containers_of_image)" ;;
esac

EVENT_ID=demo-event
SLUG=demo-conference
OUTPUT_ID=demo-output-1

say() { echo "demo: $*"; }
FAILED=()
fail() { FAILED+=("$1"); say "PROBLEM: $1"; }

# --- processes and their cleanup -------------------------------------------
PLATFORM_PID="" TEE_PID="" RECV_PID="" SERVICE_PID="" KEEPER_PID=""
declare -A TREE=()  # pid -> start time of every process seen below the service

alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }
start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }

# Waits up to $2 seconds for process $1 to end; 0 when it did.
wait_gone() {
  local pid="$1" deadline=$((SECONDS + $2))
  while alive "$pid"; do
    (( SECONDS >= deadline )) && return 1
    sleep 0.2
  done
  return 0
}

stop_pid() {  # TERM, and KILL after $2 seconds (default 5)
  local pid="${1:-}"
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  wait_gone "$pid" "${2:-5}" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Records every process below the service (container manager, transcoder,
# Xvfb, browser), so that none can outlive the demo unnoticed.
snapshot_tree() {
  alive "$SERVICE_PID" || return 0
  local frontier=("$SERVICE_PID") next pid child
  while [[ ${#frontier[@]} -gt 0 ]]; do
    next=()
    for pid in "${frontier[@]}"; do
      for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        TREE[$child]="$(start_time "$child")"
        next+=("$child")
      done
    done
    frontier=("${next[@]}")
  done
}

# The recorded processes that still run (same pid, same start time, not a zombie).
left_over() {
  local pid
  for pid in "${!TREE[@]}"; do
    [[ -e /proc/$pid ]] || continue
    [[ "$(start_time "$pid")" == "${TREE[$pid]}" ]] || continue
    [[ "$(awk '{print $3}' /proc/"$pid"/stat 2>/dev/null)" == Z ]] && continue
    echo "$pid"
  done
}

# The service's TCP ports and the video ports of its translators that still
# listen (as "proto:port" words).
open_ports() {
  local p
  for p in $HTTP_PORT $PPROF_PORT $GRPC_PORT; do
    ss -Hltn "sport = :$p" 2>/dev/null | grep -q . && echo "tcp:$p"
  done
  [[ -n "$MIN_PORT" ]] || return 0
  ss -Hlun 2>/dev/null | awk -v lo="$MIN_PORT" -v hi="$((MIN_PORT + 99))" '
    { n = split($4, a, ":"); p = a[n] + 0; if (p >= lo && p <= hi) print "udp:" p }'
}

# Runs once, on every exit path: a second Ctrl-C (or TERM) while it runs is
# ignored instead of cutting it short, and it returns only when every
# process it started has ended and the service's ports are closed.
CLEANED=0
HTTP_PORT="" PPROF_PORT="" GRPC_PORT="" MIN_PORT=""
cleanup() {
  trap '' INT TERM HUP
  [[ $CLEANED -eq 1 ]] && return
  CLEANED=1
  stop_pid "$KEEPER_PID" 5
  if alive "$SERVICE_PID"; then
    snapshot_tree
    say "stopping the service (SIGTERM)"
    stop_pid "$SERVICE_PID" 40
  fi
  local pid
  for pid in $(left_over); do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in $(left_over); do kill -KILL "$pid" 2>/dev/null; done
  stop_pid "$RECV_PID" 5
  stop_pid "$TEE_PID" 5
  stop_pid "$PLATFORM_PID" 5
  local deadline=$((SECONDS + 15)) ports
  ports="$(open_ports)"
  while [[ -n "$ports" ]] && (( SECONDS < deadline )); do
    sleep 0.3
    ports="$(open_ports)"
  done
  [[ -z "$ports" ]] || say "ports still open after the cleanup: $(echo $ports)"
}
on_signal() {
  trap '' INT TERM HUP
  echo "demo: interrupted; stopping everything" >&2
  exit 130
}
trap cleanup EXIT
trap on_signal INT TERM HUP

# Waits up to $2 seconds for the pattern $3 in file $1 (grep -E).
wait_for_line() {
  local file="$1" deadline=$((SECONDS + $2)) pattern="$3"
  until grep -qE -- "$pattern" "$file" 2>/dev/null; do
    (( SECONDS >= deadline )) && return 1
    sleep 0.2
  done
}

PROBE_STATUS=probe.status
probe_of() {  # a value of the latency probe's status file; 0 before it exists
  local v
  v="$(sed -n "s/^$1=//p" "$OUT/$PROBE_STATUS" 2>/dev/null | tail -n 1)"
  echo "${v:-0}"
}

# The transcoder's last console lines, as the service relayed them.
transcoder_console() {
  grep -E '"msg":"from [^"]*: ' "$OUT/service.log" 2>/dev/null | tail -n "${1:-12}" |
    sed -E 's/.*"msg":"from [^:]*: (.*)"[,}].*/    \1/; s/\\"/"/g; s/\\n$//'
}

# Why the service dropped the output, or nothing while it runs: the service's
# own log and the media controller stand-in's record of the
# RemoveOutputSipTranslator call it received.
dropped_reason() {
  local why=""
  if grep -q 'Chrome transcoder end! will stop siptranslator!' "$OUT/service.log" 2>/dev/null; then
    why="the transcoder container ended"
  elif grep -q 'Remove siptranslator by ping!' "$OUT/service.log" 2>/dev/null; then
    why="SetOutputLive stopped arriving"
  fi
  if grep -q 'RemoveOutputSipTranslator' "$OUT/platform.log" 2>/dev/null; then
    why="${why:-the service removed it}; the media controller was told (RemoveOutputSipTranslator)"
  fi
  echo "$why"
}

abort_if_dropped() {
  local why
  why="$(dropped_reason)"
  [[ -z "$why" ]] && return 0
  echo "demo: the output was dropped: $why. The transcoder's last console lines:" >&2
  transcoder_console 12 >&2
  abort "the output was dropped ($why)"
}

status_of() {  # a value of the endpoint's status file; 0 before it exists
  local v
  v="$(sed -n "s/^$1=//p" "$OUT/tee.status" 2>/dev/null | tail -n 1)"
  echo "${v:-0}"
}

free_ports() { python3 "$ROOT/scripts/free_ports.py" "$@"; }  # N tcp|udp: ports free a moment ago

# --- 1. the stand-in platform and its conference page -----------------------
say "build: $BUILD; logs and frames: $OUT"
say "codec $CODEC ${WIDTH}x${HEIGHT} at $BITRATE kbit/s, $FRAMERATE fps, source $SOURCE ($PAGE page), manager $MANAGER, $DURATION s of video"

"$PLATFORM_BIN" --listen 127.0.0.1:0 --page 127.0.0.1:0 "${PAGE_FLAGS[@]}" --slug "$EVENT_ID=$SLUG" \
  --access-token demo-access-token --refresh-token demo-refresh-token >"$OUT/platform.log" 2>&1 &
PLATFORM_PID=$!
wait_for_line "$OUT/platform.log" 30 '^listening on ' || abort "the stand-in platform did not start: $(cat "$OUT/platform.log")"
PLATFORM_ADDR="$(sed -n 's/^listening on //p' "$OUT/platform.log")"
PAGE_URL="$(sed -n 's/^conference page on //p' "$OUT/platform.log")"
say "stand-in platform (API gateway + media controller) on $PLATFORM_ADDR"
say "conference page: ${PAGE_URL}${SLUG}"

# --- 2. the SIP endpoint and the GStreamer receiver -------------------------
read -r RECV_PORT <<<"$(free_ports 1 udp)"
# Decodes every frame, reads the page's time stamp from it (latency behind
# the page, blank frames) and keeps about one PNG per second.
python3 "$ROOT/scripts/g2g_probe.py" --port "$RECV_PORT" --codec "$CODEC" --payload "$PAYLOAD" \
  --width "$WIDTH" --height "$HEIGHT" --status "$OUT/probe.status" --csv "$OUT/latency.csv" \
  --png-dir "$OUT/frames" >"$OUT/receiver.log" 2>&1 &
RECV_PID=$!

python3 "$ROOT/scripts/rtp_tee.py" --listen 127.0.0.1:0 --forward "127.0.0.1:$RECV_PORT" --codec "$CODEC" \
  --status "$OUT/tee.status" >"$OUT/endpoint.log" 2>&1 &
TEE_PID=$!
wait_for_line "$OUT/endpoint.log" 30 '^receiving on ' || abort "the SIP endpoint did not start: $(cat "$OUT/endpoint.log")"
SIP_ENDPOINT="$(sed -n 's/^receiving on //p' "$OUT/endpoint.log")"
say "SIP endpoint on $SIP_ENDPOINT, decoding with GStreamer into $OUT/frames"

# --- 3. the service ---------------------------------------------------------
read -r HTTP_PORT PPROF_PORT GRPC_PORT <<<"$(free_ports 3 tcp)"
# Transcoder ports: a random block of 100; the allocator skips busy ones.
MIN_PORT=$(( 30000 + (RANDOM % 250) * 100 ))
SERVICE_ENV=(
  "PATH=$PATH" "HOME=${HOME:-/tmp}"
  "HTTP_PORT=$HTTP_PORT" "PPROF_PORT=$PPROF_PORT" "GRPC_PORT=$GRPC_PORT"
  "TRANSCODER_MIN_PORT=$MIN_PORT" "TRANSCODER_MAX_PORT=$((MIN_PORT + 99))"
  "CONTAINER_MANAGER=$MANAGER_CMD" "TRANSCODER_CONTAINER_NAME=$CONTAINER_IMAGE"
  "CONTAINER_EXTRA_FLAGS=$EXTRA_FLAGS" "FRONT_RECORD_URL=$PAGE_URL"
  "CAPI_GW_ADDRESSES=$PLATFORM_ADDR" "MK_GW_ADDRESSES=$PLATFORM_ADDR"
)
[[ -n "${TMPDIR:-}" ]] && SERVICE_ENV+=("TMPDIR=$TMPDIR")
env -i "${SERVICE_ENV[@]}" "$SERVICE_BIN" -env "$ROOT/examples/demo.env" >"$OUT/service.log" 2>&1 &
SERVICE_PID=$!
if ! wait_for_line "$OUT/service.log" 60 'Start serve at'; then
  tail -n 20 "$OUT/service.log" >&2
  abort "the service did not start"
fi
say "service started (pid $SERVICE_PID): control gRPC 127.0.0.1:$GRPC_PORT, http://127.0.0.1:$HTTP_PORT/metrics, profiling http://127.0.0.1:$PPROF_PORT/debug/pprof/"

ctl() { "$CTL_BIN" --addr "127.0.0.1:$GRPC_PORT" --timeout 10s "$@"; }

# --- 4. one output, kept alive ----------------------------------------------
ADD_MS=$(( $(date +%s%N) / 1000000 ))
if ! ctl add-output --event-id "$EVENT_ID" --session-id demo-session --org-id demo-org --id "$OUTPUT_ID" \
    --video-addr "$SIP_ENDPOINT" --codec "$CODEC" --payload "$PAYLOAD" --video-type ALL \
    --width "$WIDTH" --height "$HEIGHT" --bitrate "$BITRATE" --framerate "$FRAMERATE" >"$OUT/ctl.log" 2>&1; then
  cat "$OUT/ctl.log" >&2
  abort "AddOutput failed"
fi
say "AddOutput: output $OUTPUT_ID of event $EVENT_ID → $SIP_ENDPOINT ($CODEC, payload type $PAYLOAD)"
# Started directly (not through the ctl function): $! is then the program itself.
"$CTL_BIN" --addr "127.0.0.1:$GRPC_PORT" live --event-id "$EVENT_ID" --output-id "$OUTPUT_ID" --repeat 2s \
  >"$OUT/keepalive.log" 2>&1 &
KEEPER_PID=$!
say "SetOutputLive every 2 s (the service drops an output not confirmed for 10 s)"

if wait_for_line "$OUT/service.log" 60 'proc started successful'; then
  say "translator started: the container manager runs the transcoder"
else
  abort_if_dropped
  fail "the translator did not start its container"
fi
deadline=$((SECONDS + 120))
until grep -qE 'transcoder: ready: ' "$OUT/service.log" 2>/dev/null; do
  abort_if_dropped
  (( SECONDS >= deadline )) && break
  sleep 0.3
done
if grep -qE 'transcoder: ready: ' "$OUT/service.log"; then
  paint="$(grep -oE 'transcoder: page (painted|did not paint)[^"\\]*' "$OUT/service.log" | head -n 1 | sed 's/^transcoder: //')"
  [[ -n "$paint" ]] && say "$paint"
  say "transcoder ready: $(grep -oE 'transcoder: ready: [^"\\]*' "$OUT/service.log" | head -n 1 | sed 's/^transcoder: ready: //')"
fi
snapshot_tree

# --- 5. video ------------------------------------------------------------------
deadline=$((SECONDS + 120))
until [[ "$(status_of packets)" =~ ^[1-9] ]]; do
  abort_if_dropped
  if (( SECONDS >= deadline )) || ! alive "$SERVICE_PID"; then
    tail -n 30 "$OUT/service.log" >&2
    abort "no datagram reached the SIP endpoint"
  fi
  sleep 0.3
done
FIRST_DATAGRAM_MS="$(status_of first_ms)"
say "datagrams relayed: the first RTP datagram reached the SIP endpoint $(awk -v a="$ADD_MS" -v b="$FIRST_DATAGRAM_MS" 'BEGIN{printf "%.1f", (b-a)/1000}') s after AddOutput ($(sed -n 's/^first //p' "$OUT/endpoint.log"))"
STREAM_START=$SECONDS

metric() {  # value of a per-output relay series, as an integer (0 when absent)
  curl -s --max-time 5 "http://127.0.0.1:$HTTP_PORT/metrics" |
    awk -v name="$1" -v out="output_id=\"$OUTPUT_ID\"" '
      index($1, name "{") == 1 && index($1, out) { v = $2 }
      END { printf "%d\n", v + 0 }'
}

newest_frame() { ls -1 "$OUT/frames" 2>/dev/null | tail -n 1; }

progress() {
  local frames newest
  frames=$(ls -1 "$OUT/frames" 2>/dev/null | wc -l)
  newest="$(newest_frame)"
  say "$((SECONDS - STREAM_START))s: $(metric siptranslator_relay_datagrams_total) datagrams relayed" \
      "($(( $(metric siptranslator_relay_bytes_total) / 1024 )) KiB), $(status_of packets) received," \
      "$(probe_of frames) frames decoded, $(probe_of stamped) showing the page," \
      "latency behind the page $(probe_of last_ms) ms${newest:+, newest $OUT/frames/$newest}"
}

# Wait for some packets in the retransmission buffer, then NACK one that arrived.
deadline=$((SECONDS + 20))
while (( $(status_of packets) < 30 && SECONDS < deadline )); do sleep 0.3; done
NACK_SEQ="$(status_of last_seq)"
if ctl nack --output-id "$OUTPUT_ID" --nack "$NACK_SEQ:0" >>"$OUT/ctl.log" 2>&1; then
  if wait_for_line "$OUT/endpoint.log" 10 "^duplicate seq=$NACK_SEQ identical="; then
    if grep -q "^duplicate seq=$NACK_SEQ identical=yes" "$OUT/endpoint.log"; then
      say "NACK answered: asked again for packet $NACK_SEQ (already received); it arrived twice, byte-identical"
    else
      fail "NACK answered, but the re-sent packet $NACK_SEQ differs from the first copy"
    fi
  else
    fail "NACK for packet $NACK_SEQ was accepted but the packet did not arrive again"
  fi
else
  fail "RequestNack failed: $(tail -n 1 "$OUT/ctl.log")"
fi

# A key-frame request: the encoder makes one at once. While the transcoder
# starts, the service's control channel to it may still be waiting to
# reconnect (the call fails with Unavailable): then ask again.
asked=0
deadline=$((SECONDS + 30))
while (( SECONDS < deadline )); do
  KEY_BEFORE="$(status_of keyframes)"
  KEY_ASKED=$(date +%s%N)
  if ctl keyframe --event-id "$EVENT_ID" --output-id "$OUTPUT_ID" >>"$OUT/ctl.log" 2>&1; then
    asked=1
    break
  fi
  say "key-frame request not delivered yet ($(tail -n 1 "$OUT/ctl.log" | cut -c1-100)...), asking again"
  sleep 2
done
if (( asked )); then
  deadline=$((SECONDS + 15))
  while (( $(status_of keyframes) <= KEY_BEFORE && SECONDS < deadline )); do sleep 0.1; done
  if (( $(status_of keyframes) > KEY_BEFORE )); then
    ms=$(( ($(date +%s%N) - KEY_ASKED) / 1000000 ))
    encoder="$(grep -oE 'key frame requested from [a-z0-9_]+' "$OUT/service.log" | tail -n 1)"
    say "key frame seen: packet $(status_of last_keyframe_seq) starts a key frame, ${ms} ms after the request${encoder:+ (transcoder: $encoder)}"
  else
    fail "no key frame arrived within 15 s of the request"
  fi
else
  fail "RequestKeyFrame failed: $(tail -n 1 "$OUT/ctl.log")"
fi

# What the decoded frames say: the page was shown, nothing blank, and the
# latency behind the page did not grow. The bounds are wide on purpose (a
# loaded machine stalls now and then); a stream that falls behind grows by
# seconds within as many seconds.
judge_picture() {
  local frames stamped blank first p50 p95 slope first10 last10 growth
  # One consistent reading of the figures.
  cp "$OUT/probe.status" "$OUT/probe.final" 2>/dev/null
  PROBE_STATUS=probe.final
  frames="$(probe_of frames)"; stamped="$(probe_of stamped)"; blank="$(probe_of blank)"
  first="$(probe_of first_frame_ms)"; p50="$(probe_of p50_ms)"; p95="$(probe_of p95_ms)"
  slope="$(probe_of slope_ms_per_min)"; first10="$(probe_of first10_ms)"; last10="$(probe_of last10_ms)"
  if (( frames == 0 )); then
    fail "no frame was decoded (see $OUT/receiver.log)"
    return
  fi
  if (( blank > 0 )); then
    fail "$blank of $frames decoded frames were blank ($(probe_of blank_before_page) before the page showed)"
  fi
  if [[ "$SOURCE" != browser ]]; then
    say "$frames frames decoded, none blank; the $SOURCE source carries no time stamp, latency not measured"
    return
  fi
  if (( stamped == 0 )); then
    fail "none of the $frames decoded frames showed the conference page (no time stamp read)"
    return
  fi
  say "picture: $stamped of $frames frames showed the page, the first $(awk -v a="$ADD_MS" -v b="$first" 'BEGIN{printf "%.1f", (b-a)/1000}') s after AddOutput;" \
      "latency behind the page p50 $p50 ms, p95 $p95 ms, first 10 s $first10 ms, last 10 s $last10 ms, slope $slope ms/min"
  # Falling behind is a trend: the latency grows all along (slope) and ends
  # well above where it started. A stall of a loaded machine near the end
  # raises the last 10 s but hardly the slope; a stream that falls behind
  # grows by seconds per minute.
  growth=$(( last10 - first10 ))
  if awk -v s="$slope" -v d="$DURATION" -v g="$growth" \
       'BEGIN{exit !((d >= 20 && s > 1000 && g > 500) || (d < 20 && g > 1000))}'; then
    fail "the stream falls behind the page: latency grew from $first10 ms to $last10 ms (slope $slope ms/min)"
  fi
}

# CPU seconds of everything below the service (container manager,
# transcoder, display, browser) and the bytes that reached the endpoint, at
# the start and the end of the steady part of the run.
sample_cost() {
  echo "$(date +%s%N) $(python3 "$ROOT/scripts/proc_cpu.py" --descendants-only "$SERVICE_PID" | cut -d' ' -f1)" \
       "$(status_of bytes) $(cut -d' ' -f1 /proc/loadavg)"
}
read -r COST0_NS COST0_CPU COST0_BYTES LOAD0 <<<"$(sample_cost)"

# Stream for the rest of the duration, with a progress line every 3 s.
next=$SECONDS
while (( SECONDS - STREAM_START < DURATION )); do
  abort_if_dropped
  if ! alive "$SERVICE_PID"; then fail "the service ended on its own"; break; fi
  if [[ -n "$RECV_PID" ]] && ! alive "$RECV_PID"; then fail "the GStreamer receiver ended: $(tail -n 3 "$OUT/receiver.log")"; RECV_PID=""; fi
  snapshot_tree
  if (( SECONDS >= next )); then progress; next=$((SECONDS + 3)); fi
  sleep 0.5
done
progress
read -r COST1_NS COST1_CPU COST1_BYTES LOAD1 <<<"$(sample_cost)"
COST_S="$(awk -v a="$COST0_NS" -v b="$COST1_NS" 'BEGIN{printf "%.1f", (b-a)/1e9}')"
CORES="$(awk -v a="$COST0_CPU" -v b="$COST1_CPU" -v s="$COST_S" 'BEGIN{printf "%.2f", (s > 0 ? (b-a)/s : 0)}')"
DELIVERED="$(awk -v a="$COST0_BYTES" -v b="$COST1_BYTES" -v s="$COST_S" 'BEGIN{printf "%.0f", (s > 0 ? (b-a)*8/s/1000 : 0)}')"
say "cost over the last $COST_S s: $CORES cores below the service (transcoder, display, browser; CPU time" \
    "from /proc), $DELIVERED kbit/s delivered for $BITRATE kbit/s requested; load average $LOAD0 → $LOAD1"

# --- 6. the end: judge the picture, remove the output, stop the service -----
abort_if_dropped
judge_picture
snapshot_tree
# The keep-alive ends first: a SetOutputLive after RemoveOutput only earns a
# NotFound warning in the service's log.
stop_pid "$KEEPER_PID" 5
KEEPER_PID=""
if ctl remove-output --event-id "$EVENT_ID" --output-id "$OUTPUT_ID" >>"$OUT/ctl.log" 2>&1; then
  if wait_for_line "$OUT/service.log" 30 '"video exit"'; then
    say "RemoveOutput: translator stopped, container gone, relay closed"
  else
    fail "the translator did not end within 30 s of RemoveOutput"
  fi
else
  fail "RemoveOutput failed: $(tail -n 1 "$OUT/ctl.log")"
fi

say "stopping the service with SIGTERM"
kill -TERM "$SERVICE_PID"
if wait_gone "$SERVICE_PID" 40; then
  wait "$SERVICE_PID"; rc=$?
  [[ $rc -eq 0 ]] && say "service exited with status 0" || fail "service exited with status $rc"
else
  fail "the service did not end within 40 s of SIGTERM"
  kill -KILL "$SERVICE_PID" 2>/dev/null
fi
SERVICE_PID=""
sleep 0.5
left="$(left_over | tr '\n' ' ')"
if [[ -z "${left// }" ]]; then
  say "no process left behind (${#TREE[@]} processes ran below the service)"
else
  fail "processes left behind: $left"
fi
# A container runs under its runtime's monitor, not below the service.
if [[ -n "${CONTAINERS_BEFORE+x}" ]]; then
  running="$(comm -13 <(echo "$CONTAINERS_BEFORE") <(containers_of_image))"
  if [[ -z "$running" ]]; then
    say "no container left behind"
  else
    fail "containers left behind: $(echo $running)"
    "$MANAGER_CMD" kill $running >/dev/null 2>&1
  fi
fi
stop_pid "$RECV_PID" 5
stop_pid "$TEE_PID" 5
stop_pid "$PLATFORM_PID" 5

say "$(probe_of frames) frames decoded ($(ls -1 "$OUT/frames" | wc -l) kept as PNG); newest: $OUT/frames/$(newest_frame)"
say "logs: $OUT/service.log (service and transcoder), platform.log, endpoint.log, receiver.log, latency.csv"
{
  echo "codec=$CODEC"
  echo "size=${WIDTH}x${HEIGHT}"
  echo "framerate=$FRAMERATE"
  echo "requested_kbit=$BITRATE"
  echo "delivered_kbit=${DELIVERED:-0}"
  echo "first_datagram_s=$(awk -v a="$ADD_MS" -v b="${FIRST_DATAGRAM_MS:-0}" 'BEGIN{printf "%.2f", (b > 0 ? (b-a)/1000 : -1)}')"
  echo "first_frame_s=$(awk -v a="$ADD_MS" -v b="$(probe_of first_frame_ms)" 'BEGIN{printf "%.2f", (b > 0 ? (b-a)/1000 : -1)}')"
  echo "g2g_p50_ms=$(probe_of p50_ms)"
  echo "g2g_p95_ms=$(probe_of p95_ms)"
  echo "g2g_slope_ms_per_min=$(probe_of slope_ms_per_min)"
  echo "g2g_first10_ms=$(probe_of first10_ms)"
  echo "g2g_last10_ms=$(probe_of last10_ms)"
  echo "frames=$(probe_of frames)"
  echo "blank_frames=$(probe_of blank)"
  echo "cores=${CORES:-0}"
  echo "cost_window_s=${COST_S:-0}"
  echo "load_before=${LOAD0:-}"
  echo "load_after=${LOAD1:-}"
  echo "problems=${#FAILED[@]}"
} >"$OUT/summary.txt"
if [[ ${#FAILED[@]} -gt 0 ]]; then
  say "the transcoder's last console lines:"
  transcoder_console 8
  say "finished with ${#FAILED[@]} problem(s):"
  printf '  - %s\n' "${FAILED[@]}"
  exit 1
fi
say "finished: all steps worked"

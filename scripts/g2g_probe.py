#!/usr/bin/env python3
"""Receives an output's RTP, decodes it with GStreamer and reads from every
decoded frame the stamp that the stand-in conference page paints (a row of 35
black/white blocks across the top: white, black, the low 32 bits of the paint
time in ms since the epoch, their parity). The picture's latency behind the
page is the time a frame is decoded minus the time it was painted: an upper
bound of glass-to-glass latency, since it includes rendering, capture,
encoding, the relay, the receiver's jitter buffer and decoding. Decoded frames
that wait for this script are dropped (its own delay is not the stream's), so
"frames" counts the frames it read.

  g2g_probe.py --port P --codec C --width W --height H [--payload PT]
               [--status FILE] [--csv FILE] [--png-dir DIR] [--jitter-ms MS]

Every 0.5 s it rewrites the status file (key=value lines):
  frames            decoded frames
  stamped           frames whose stamp decoded
  blank             frames of one flat colour (a page that was not painted)
  blank_before_page blank frames before the first stamped frame
  first_frame_ms    epoch ms when the first stamped frame was decoded (0: none)
  first_any_ms      epoch ms when the first frame of any kind was decoded
  p50_ms p95_ms     latency percentiles over the stamped frames
  slope_ms_per_min  least-squares slope of latency over time
  first10_ms last10_ms  median latency of the first and the last 10 s
  last_ms           the latest latency
The CSV has one line per decoded frame: recv_ms,painted_ms,latency_ms,blank.
It ends on SIGTERM or SIGINT (and stops its GStreamer child).
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

DEPAY = {
    "H264": ("H264", "rtph264depay ! h264parse ! avdec_h264"),
    "H264HP": ("H264", "rtph264depay ! h264parse ! avdec_h264"),
    "H265": ("H265", "rtph265depay ! h265parse ! avdec_h265"),
    "VP8": ("VP8", "rtpvp8depay ! vp8dec"),
    "VP9": ("VP9", "rtpvp9depay ! vp9dec"),
    "H263": ("H263", "rtph263depay ! avdec_h263"),
    "H263P": ("H263-1998", "rtph263pdepay ! avdec_h263"),
}
BLOCKS = 35


def decode_row(frame, width, y, stride):
    """The time stamp read along row y, or None."""
    bits = []
    for i in range(BLOCKS):
        x = int((i + 0.5) * width / BLOCKS)
        total = 0
        for dy in (-1, 0, 1):
            row = (y + dy) * stride
            total += frame[row + x - 1] + frame[row + x] + frame[row + x + 1]
        bits.append(1 if total / 9 >= 128 else 0)
    if bits[0] != 1 or bits[1] != 0:
        return None
    value = 0
    for b in bits[2:34]:
        value = (value << 1) | b
    if sum(bits[2:34]) % 2 != bits[34]:
        return None
    return value


def decode_stamp(frame, width, height, stride):
    """The painted time (low 32 bits, ms) or None.

    The row of blocks sits at the top of the page, but not always at the top
    of the frame: a size whose pixels are not square (352x288 for H.263 has
    12:11 pixels) is scaled with black borders above and below. So the rows of
    the top sixth are tried from the top until one reads with a good parity.
    """
    for y in range(max(1, int(height * 0.03)), max(2, height // 6), 2):
        value = decode_row(frame, width, y, stride)
        if value is not None:
            return value
    return None


def is_blank(frame):
    sample = frame[:: 97]
    return max(sample) - min(sample) < 24


def median(values):
    if not values:
        return 0
    s = sorted(values)
    return s[len(s) // 2]


def percentile(values, p):
    if not values:
        return 0
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def slope_per_min(points):
    """Least-squares slope of (t_ms, latency_ms) in ms per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    ml = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    if den == 0:
        return 0.0
    num = sum((t - mt) * (v - ml) for t, v in points)
    return num / den * 60000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--codec", required=True)
    ap.add_argument("--payload", type=int, default=96)
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--status")
    ap.add_argument("--csv")
    ap.add_argument("--png-dir")
    ap.add_argument("--jitter-ms", type=int, default=50)
    args = ap.parse_args()
    codec = args.codec.upper()
    if codec not in DEPAY:
        sys.exit(f"unknown codec {codec}")
    name, depay = DEPAY[codec]
    w, h = args.width, args.height
    stride = (w + 3) & ~3
    size = stride * h
    pipeline = (
        f"udpsrc address={args.address} port={args.port} "
        f'caps="application/x-rtp,media=video,clock-rate=90000,encoding-name={name},payload={args.payload}" '
        f"! rtpjitterbuffer latency={args.jitter_ms} ! {depay} ! videoconvert ! videoscale "
        f"! video/x-raw,format=GRAY8,width={w},height={h},pixel-aspect-ratio=1/1 ! tee name=t "
        # Frames this script has not read yet are dropped, not queued: on a
        # busy machine its own slowness would otherwise count as latency.
        f"t. ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! fdsink fd=1 sync=false "
    )
    if args.png_dir:
        pipeline += (
            f"t. ! queue leaky=downstream max-size-buffers=2 ! videorate skip-to-first=true "
            f"! video/x-raw,framerate=1/1 ! pngenc ! multifilesink location={args.png_dir}/frame-%05d.png "
        )
    def end_with_probe():
        # The receiver ends with the probe even when the probe is killed
        # outright (its own session keeps it out of the caller's group).
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

    child = subprocess.Popen(["gst-launch-1.0", "-q"] + _split(pipeline), stdout=subprocess.PIPE,
                             stderr=sys.stderr, start_new_session=True, preexec_fn=end_with_probe)
    stopping = []

    def stop(*_):
        stopping.append(1)
        try:
            os.killpg(child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"probing udp {args.address}:{args.port} ({codec} {w}x{h})", flush=True)

    csv = open(args.csv, "w") if args.csv else None
    frames = stamped = blank = blank_before = 0
    first_frame_ms = first_any_ms = 0
    points = []  # (recv_ms, latency_ms)
    last_status = 0.0

    def write_status():
        if not args.status:
            return
        lats = [v for _, v in points]
        t0 = points[0][0] if points else 0
        t1 = points[-1][0] if points else 0
        first10 = [v for t, v in points if t - t0 <= 10000]
        last10 = [v for t, v in points if t1 - t <= 10000]
        values = {
            "frames": frames, "stamped": stamped, "blank": blank, "blank_before_page": blank_before,
            "first_frame_ms": first_frame_ms, "first_any_ms": first_any_ms,
            "p50_ms": percentile(lats, 50), "p95_ms": percentile(lats, 95),
            "slope_ms_per_min": f"{slope_per_min(points):.1f}",
            "first10_ms": median(first10), "last10_ms": median(last10),
            "last_ms": lats[-1] if lats else 0,
        }
        tmp = args.status + ".tmp"
        with open(tmp, "w") as f:
            for k, v in values.items():
                f.write(f"{k}={v}\n")
        os.replace(tmp, args.status)

    buf = bytearray()
    stream = child.stdout
    while True:
        chunk = stream.read1(size * 2) if hasattr(stream, "read1") else stream.read(size)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= size:
            frame = bytes(buf[:size])
            del buf[:size]
            now = time.time_ns() // 1_000_000
            frames += 1
            if not first_any_ms:
                first_any_ms = now
            flat = is_blank(frame)
            painted = None if flat else decode_stamp(frame, w, h, stride)
            lat = ""
            if flat:
                blank += 1
                if not stamped:
                    blank_before += 1
            if painted is not None:
                full = (now & ~0xFFFFFFFF) | painted
                if full > now + 0x7FFFFFFF:
                    full -= 1 << 32
                elif full < now - 0x7FFFFFFF:
                    full += 1 << 32
                lat = now - full
                if 0 <= lat < 600000:
                    stamped += 1
                    if not first_frame_ms:
                        first_frame_ms = now
                    points.append((now, lat))
                else:
                    lat = ""
            if csv:
                csv.write(f"{now},{'' if painted is None else painted},{lat},{1 if flat else 0}\n")
        if time.time() - last_status >= 0.5:
            write_status()
            last_status = time.time()
            if csv:
                csv.flush()
    write_status()
    if csv:
        csv.close()
    child.wait()
    return 0


def _split(text):
    import shlex
    return shlex.split(text)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The demo's own tools: the SIP endpoint (scripts/rtp_tee.py) and the option
handling of scripts/demo.sh."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("SIPTRANSLATOR_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("SIPTRANSLATOR_BUILD_DIR", os.path.join(SOURCE, "build"))
sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import rtp_tee  # noqa: E402


def rtp(seq, ts, payload, pt=96, marker=False, csrc=0, ext=None, padding=0):
    b0 = 0x80 | csrc | (0x10 if ext is not None else 0) | (0x20 if padding else 0)
    head = struct.pack("!BBHII", b0, pt | (0x80 if marker else 0), seq, ts, 0x1234)
    head += b"\0\0\0\1" * csrc
    if ext is not None:
        head += struct.pack("!HH", 0xBEDE, len(ext) // 4) + ext
    tail = (b"\0" * (padding - 1) + bytes([padding])) if padding else b""
    return head + payload + tail


class KeyFrameTest(unittest.TestCase):
    def test_payloads(self):
        cases = [
            # codec, payload, key frame start?
            ("H264", bytes([0x65, 0x88]), True),                     # IDR slice
            ("H264", bytes([0x41, 0x9A]), False),                    # non-IDR slice
            ("H264", bytes([0x7C, 0x85, 0x88]), True),               # FU-A start of an IDR
            ("H264", bytes([0x7C, 0x45, 0x88]), False),              # FU-A end of an IDR
            ("H264", bytes([0x78, 0, 2, 0x67, 0x42, 0, 2, 0x65, 0x88]), True),  # STAP-A SPS + IDR
            ("H264HP", bytes([0x78, 0, 2, 0x67, 0x42]), False),      # STAP-A with SPS only
            ("H265", bytes([0x26, 0x01, 0xAF]), True),               # IDR_W_RADL (19)
            ("H265", bytes([0x02, 0x01, 0xAF]), False),              # TRAIL_R (1)
            ("H265", bytes([0x62, 0x01, 0x93]), True),               # FU start of type 19
            ("VP8", bytes([0x10, 0x50]), True),                      # S, PID 0, P bit 0
            ("VP8", bytes([0x10, 0x51]), False),                     # P bit 1: inter frame
            ("VP8", bytes([0x90, 0x80, 0x81, 0x02, 0x50]), True),    # X, 15-bit picture ID
            ("VP8", bytes([0x00, 0x50]), False),                     # not a partition start
            ("VP9", bytes([0x88]), True),                            # B, not P
            ("VP9", bytes([0xC8]), False),                           # B and P
            ("H263", bytes([0x00, 0x40, 0, 0, 0]), True),            # mode A, I = 0
            ("H263", bytes([0x00, 0x50, 0, 0, 0]), False),           # mode A, I = 1
            ("H263", bytes([0x80, 0, 0, 0, 0x00, 0, 0, 0, 0]), True),  # mode B, I = 0
            # RFC 4629 with P set: the rest of the picture start code (100000),
            # TR, PTYPE 10, 000, source format 001, then the coding type (0: I)
            ("H263P", bytes([0x04, 0x00, 0x80, 0x02, 0x04, 0x00]), True),
            ("H263P", bytes([0x04, 0x00, 0x80, 0x02, 0x06, 0x00]), False),
            ("H263P", bytes([0x00, 0x00, 0x80, 0x02, 0x04, 0x00]), False),  # P clear: no picture start
        ]
        for codec, payload, key in cases:
            with self.subTest(codec=codec, payload=payload.hex()):
                self.assertEqual(rtp_tee.KEY[codec](payload), key)

    def test_rtp_payload_skips_headers(self):
        d = rtp(7, 90, b"\x65\x01", csrc=2, ext=b"\1\2\3\4", padding=3)
        self.assertEqual(rtp_tee.rtp_payload(d), (7, 90, 96, 0x1234, b"\x65\x01"))
        self.assertIsNone(rtp_tee.rtp_payload(b"\x80\x60\0\1"))
        self.assertIsNone(rtp_tee.rtp_payload(b"\x40" + bytes(20)))  # version 1


class TeeProcessTest(unittest.TestCase):
    def test_forwards_records_duplicates_and_key_frames(self):
        with tempfile.TemporaryDirectory() as d:
            fwd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            fwd.bind(("127.0.0.1", 0))
            fwd.settimeout(10)
            status = os.path.join(d, "status")
            p = subprocess.Popen([sys.executable, os.path.join(SOURCE, "scripts", "rtp_tee.py"),
                                  "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:%d" % fwd.getsockname()[1],
                                  "--codec", "H264", "--status", status],
                                 stdout=subprocess.PIPE, text=True)
            try:
                first = p.stdout.readline()
                self.assertTrue(first.startswith("receiving on 127.0.0.1:"), first)
                port = int(first.rsplit(":", 1)[1])
                tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sent = [rtp(65535, 1000, b"\x65\xAA"), rtp(0, 1000, b"\x65\xBB"), rtp(1, 4000, b"\x41\xCC"),
                        rtp(65535, 1000, b"\x65\xAA"), rtp(1, 4000, b"\x41\xDD"), b"not rtp"]
                for s in sent:
                    tx.sendto(s, ("127.0.0.1", port))
                tx.close()
                got = [fwd.recv(2048) for _ in sent]
                self.assertEqual(got, sent)  # forwarded unchanged, in order

                lines = [p.stdout.readline().strip() for _ in range(4)]
                self.assertEqual(lines, ["first seq=65535 pt=96 ssrc=4660 bytes=14", "keyframe seq=65535 ts=1000",
                                         "duplicate seq=65535 identical=yes", "duplicate seq=1 identical=no"])
                deadline = time.monotonic() + 10
                values = {}
                while time.monotonic() < deadline:
                    if os.path.exists(status):
                        with open(status) as f:
                            values = dict(l.strip().split("=", 1) for l in f if "=" in l)
                        if values.get("packets") == "6":
                            break
                    time.sleep(0.1)
                self.assertEqual(values["packets"], "6")
                self.assertEqual(values["keyframes"], "1")  # one key frame over two packets of one timestamp
                self.assertEqual(values["last_seq"], "1")
                self.assertEqual(values["duplicates_identical"], "1")
                self.assertEqual(values["duplicates_different"], "1")
                self.assertEqual(values["duplicate_seqs"], "65535,1")
            finally:
                p.terminate()
                self.assertEqual(p.wait(10), 0)
                p.stdout.close()
                fwd.close()


class DemoOptionsTest(unittest.TestCase):
    def run_demo(self, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/tmp")}
        return subprocess.run(["bash", os.path.join(SOURCE, "scripts", "demo.sh"), "--build-dir", BUILD, *args],
                              env=env, capture_output=True, text=True, timeout=60)

    def test_help_and_bad_options(self):
        r = self.run_demo("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--codec CODEC", r.stdout)
        rows = [
            (["--codec", "MPEG2"], "unknown codec MPEG2"),
            (["--resolution", "640"], "--resolution wants WxH"),
            (["--bitrate", "0"], "--bitrate wants kbit/s"),
            (["--duration", "x"], "--duration wants seconds"),
            (["--source", "camera"], "--source is browser, testpicture or videotestsrc"),
            (["--frobnicate"], "unknown option --frobnicate"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = self.run_demo(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

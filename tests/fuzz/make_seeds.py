#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into tests/fuzz/corpus/.

Run it again after changing a target's input format; it only (re)writes the
files named here, so inputs saved from crashes stay. Protobuf seeds of the
control target are encoded with protoc from the wire schema.

    tests/fuzz/make_seeds.py
"""

import pathlib
import struct
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CORPUS = HERE / "corpus"


def write(target, name, data):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (d / name).write_bytes(data)


# --- retransmission_buffer: window (i16), then operations -------------------

def window(ms):
    return struct.pack(">h", ms)


def push(seq, ts, flags=0, pt=96, length=8):
    return struct.pack(">BHIBBB", 0, seq, ts, flags, pt, length)


def bulk(count, seq, seq_step, ts, ts_step):
    return struct.pack(">BHHBIh", 1, count - 1, seq, seq_step, ts, ts_step)


def lookup(seq):
    return struct.pack(">BH", 2, seq)


def resend(seq):
    return struct.pack(">BH", 3, seq)


def hold(seq):
    return struct.pack(">BH", 4, seq)


RESEND_HELD = bytes([5])
CLEAR = bytes([6])
CHECK_ALL = bytes([7])

TICKS_30S = 30000 * 90  # 30000 ms at 90 kHz

write("retransmission_buffer", "few_packets",
      window(30000) + push(1, 1000) + push(2, 4000, flags=1) + lookup(1) + lookup(3) + resend(2) + CHECK_ALL)
# 1999 entries, then a new key whose timestamp is exactly one window after the
# oldest (kept), then one tick more (the oldest goes).
write("retransmission_buffer", "window_boundary",
      window(30000) + bulk(1999, 0, 1, 0, 0) + push(1999, TICKS_30S) + lookup(0) +
      push(2000, TICKS_30S + 1) + lookup(0) + lookup(1) + CHECK_ALL)
# Below 2000 entries nothing goes, however old.
write("retransmission_buffer", "old_but_few",
      window(100) + bulk(1500, 100, 1, 0, 6000) + lookup(100) + lookup(1599) + CHECK_ALL)
# The oldest timestamp is numerically larger (the 32-bit clock wrapped).
write("retransmission_buffer", "wrapped_timestamp",
      window(30000) + push(7, 4294960000) + bulk(1998, 8, 1, 4294960000, 0) + push(3000, 1000) + lookup(7) + CHECK_ALL)
# A stored key gets the new packet and keeps its place.
write("retransmission_buffer", "replace_in_place",
      window(1000) + push(5, 0) + push(6, 10) + push(5, 20, flags=1, length=3) + lookup(5) +
      bulk(1998, 7, 1, 30, 0) + push(9000, 200000) + lookup(5) + lookup(6) + CHECK_ALL)
# A packet taken before its entry is evicted is still sent intact.
write("retransmission_buffer", "held_then_evicted",
      window(10) + bulk(2000, 0, 1, 0, 1) + hold(0) + push(2000, 100000) + lookup(0) + RESEND_HELD + CHECK_ALL)
# P bit with padding length 0: stored, but cannot be re-sent.
write("retransmission_buffer", "zero_padding",
      window(30000) + push(42, 1, flags=0x02) + resend(42) + push(43, 2, flags=0x32) + resend(43) + CHECK_ALL)
write("retransmission_buffer", "every_field",
      window(30000) + push(44, 3, flags=0xFF, pt=127, length=255) + resend(44) +
      push(45, 4, flags=0x0C, pt=200) + resend(45) + CHECK_ALL)
write("retransmission_buffer", "clear",
      window(30000) + bulk(10, 0, 1, 0, 90) + hold(3) + CLEAR + lookup(3) + RESEND_HELD + push(3, 5) + CHECK_ALL)
write("retransmission_buffer", "negative_window",
      window(-1) + bulk(2100, 0, 1, 0, 0) + lookup(0) + lookup(100) + CHECK_ALL)
# Sequence numbers wrap; every key in use.
write("retransmission_buffer", "all_keys",
      window(32767) + b"".join(bulk(4096, i * 4096, 1, i * 4096, 1) for i in range(16)) +
      push(65535, 70000) + lookup(0) + resend(65535) + CHECK_ALL)
write("retransmission_buffer", "steady_stream",
      window(1000) + bulk(4096, 65000, 1, 0, 3000) + bulk(4096, 3560, 1, 4096 * 3000, 3000) + CHECK_ALL)

# --- rtp_buffer: window (i16), budget (u8), longest packet (u8), then -------
# --- operations on the buffer unit -------------------------------------------

def limits(ms, budget64k=255, longest=0):
    return window(ms) + struct.pack(">BB", budget64k, longest)


def rtp_bytes(seq, ts, payload=b"\x01\x02", b0=0x80):
    return struct.pack(">BBHII", b0, 96, seq, ts, 0x1234) + payload


def raw_push(datagram):
    return struct.pack(">BB", 0, len(datagram)) + datagram


def bulk_bytes(count, seq, seq_step, ts, ts_step, size8):
    return struct.pack(">BHHBIhB", 1, count - 1, seq, seq_step, ts, ts_step, size8)


def copy_out(seq):
    return struct.pack(">BH", 2, seq)


BUF_CHECK_ALL = bytes([3])
BUF_CLEAR = bytes([7])

write("rtp_buffer", "few_datagrams",
      limits(30000) + raw_push(rtp_bytes(1, 10)) + raw_push(b"not rtp") + raw_push(rtp_bytes(2, 20)) +
      copy_out(1) + copy_out(3) + BUF_CHECK_ALL)
# Padding, extension and CSRC forms, and ones that reach past their end.
write("rtp_buffer", "header_forms",
      limits(30000) + raw_push(rtp_bytes(3, 1, b"\x00\x00\x03", b0=0xA0)) +
      raw_push(rtp_bytes(4, 1, b"\xbe\xde\x00\x01\x10\x20\x00\x00\xff", b0=0x90)) +
      raw_push(rtp_bytes(5, 1, b"\x00\x00\x00\x07", b0=0x81)) + raw_push(rtp_bytes(6, 1, b"", b0=0xA0)) +
      raw_push(rtp_bytes(7, 1, b"\x00", b0=0xA0)) + raw_push(rtp_bytes(8, 1, b"\xbe\xde\x00\x09", b0=0x90)) +
      BUF_CHECK_ALL)
write("rtp_buffer", "window_boundary",
      limits(30000) + bulk_bytes(1999, 0, 1, 0, 0, 150) + raw_push(rtp_bytes(1999, TICKS_30S)) + copy_out(0) +
      raw_push(rtp_bytes(2000, TICKS_30S + 1)) + copy_out(0) + copy_out(1) + BUF_CHECK_ALL)
write("rtp_buffer", "replace_in_place",
      limits(1000) + raw_push(rtp_bytes(5, 0)) + raw_push(rtp_bytes(6, 10)) +
      raw_push(rtp_bytes(5, 20, bytes(200))) + bulk_bytes(1998, 7, 1, 30, 0, 3) +
      raw_push(rtp_bytes(9000, 200000)) + copy_out(5) + BUF_CHECK_ALL)
write("rtp_buffer", "wrap_and_clear",
      limits(100) + bulk_bytes(4096, 64000, 1, 4294960000, 900, 40) + BUF_CHECK_ALL + BUF_CLEAR +
      bulk_bytes(2500, 0, 3, 0, 9000, 255) + copy_out(3) + BUF_CHECK_ALL)
write("rtp_buffer", "all_keys",
      limits(32767) + b"".join(bulk_bytes(4096, i * 4096, 1, i * 4096, 1, 1) for i in range(16)) +
      raw_push(rtp_bytes(65535, 70000)) + copy_out(0) + BUF_CHECK_ALL)

# A flood of the largest bulk packets with one timestamp in the least budget;
# then packets longer than a 412-byte limit are not stored.
write("rtp_buffer", "over_budget",
      limits(30000, 0) + bulk_bytes(4096, 0, 1, 90000, 0, 255) + copy_out(4095) + copy_out(0) + BUF_CHECK_ALL +
      bulk_bytes(600, 100, 7, 90000, 0, 200) + BUF_CHECK_ALL)
write("rtp_buffer", "long_packets",
      limits(30000, 8, 50) + bulk_bytes(100, 0, 1, 0, 0, 50) + bulk_bytes(100, 50, 1, 0, 0, 51) +
      raw_push(rtp_bytes(7, 0, bytes(240))) + copy_out(7) + copy_out(120) + BUF_CHECK_ALL)

# --- dotenv: environment files ----------------------------------------------

write("dotenv", "plain", "HTTP_PORT=8080\nGRPC_PORT=9090\nLOG_LEVEL=-1\n")
write("dotenv", "quotes", "A='single $X # kept'\nB=\"double\\nline\"\nC=\"esc \\\"q\\\"\"\nD=''\n")
write("dotenv", "comments", "# comment\n\nA=1 # inline\nB=x#not\n  export C = spaced  \n")
write("dotenv", "expansion", "A=one\nB=$A-${A}\nC=\"${B}/$A\"\nD='$A'\nE=${MISSING}end\nF=$\n")
write("dotenv", "crlf_colon", "A: 1\r\nB:two\r\nexport C=3\r\n")
write("dotenv", "errors", "A=1\nnot a line\n")
write("dotenv", "bad_key", "A-B=1\n")
write("dotenv", "unterminated", "A=\"open\n")
write("dotenv", "dots", "a.b_c=1\n.x=2\n=3\n")

# --- config: environments, one entry per line -------------------------------

FULL = {
    "HTTP_PORT": "8080", "PPROF_PORT": "6060", "GRPC_PORT": "9090",
    "TRANSCODER_CONTAINER_NAME": "transcoder:latest", "TRANSCODER_MIN_PORT": "40000",
    "TRANSCODER_MAX_PORT": "50000", "PING_TIME_SEC": "5", "CONTAINER_MANAGER": "docker",
    "FRONT_RECORD_URL": "https://front.example/record", "NET_INTERFACE_NAME": "lo",
    "USE_NET_INTERFACE_LISTENERS": "false", "CAPI_GW_ADDRESSES": "capi-1:443,capi-2:443",
    "CAPI_GW_USE_TLS": "true", "COOKIE_DOMAIN": "example.org", "MK_GW_ADDRESSES": "mk:443",
    "MK_GW_USE_TLS": "1", "CONSUL_ENABLED": "F", "CONSUL_AGENT_HTTP_ADDR": "http://127.0.0.1:8500",
    "CONSUL_TOKEN": "token", "CONSUL_SERVICE_GROUP": "siptranslator", "CONSUL_SERVICE_CHECK_PROTOCOL": "http",
    "CONSUL_SERVICE_CHECK_ENDPOINT": "/ping", "SIPTRANSLATOR_VERSION": "v1.2.3",
}


def env(values):
    return "".join(f"{k}={v}\n" for k, v in values.items())


write("config", "complete", env(FULL))
write("config", "empty", "")
write("config", "every_key", env({**FULL, "GRPC_DEFAULT_TIMEOUT_SEC": "", "LOG_LEVEL": "-1", "LOG_UDP": "h:1",
                                   "CONTAINER_EXTRA_FLAGS": "--a,--b", "VIDEO_SAMPLE_RATE": "+90000",
                                   "AUDIO_SAMPLE_RATE": "48000", "AUDIO_CHANNELS": "2",
                                   "SIP_TRANSLATOR_MAX_PING_TIME_SEC": "30", "VIDEO_BUFFER_SIZE_MS": "30000",
                                   "VIDEO_BUFFER_MAX_BYTES": "4294967296", "VIDEO_BUFFER_MAX_PACKET_BYTES": "1500",
                                   "REGULATIVE_PLI_INTERVAL_MS": "2147483648",
                                   "REGULATIVE_NACK_INTERVAL_MS": "-9223372036854775808",
                                   "NACK_MAX_PAIRS": "64", "NACK_RESEND_BITRATE_PERCENT": "",
                                   "NACK_RESEND_MIN_BYTES_PER_SEC": "1",
                                   "NET_INTERFACE_ADDR_INDEX": "0", "CAPI_GW_CA_CERT": "ca.pem",
                                   "CAPI_GW_CLIENT_CERT": "c.pem", "CAPI_GW_CLIENT_KEY": "k.pem",
                                   "CAPI_GW_INSECURE_SKIP_VERIFY": "True", "COOKIE_NAME": "",
                                   "MK_GW_CA_CERT": "", "MK_GW_CLIENT_CERT": "", "MK_GW_CLIENT_KEY": "",
                                   "MK_GW_INSECURE_SKIP_VERIFY": "FALSE", "CONSUL_RE_REGISTER_TIME_SEC": "1m30.5s",
                                   "CONSUL_INSECURE_SKIP_VERIFY": "t", "SIPTRANSLATOR_HOST": "10.0.0.1",
                                   "ORGANIZATION": "org"}))
write("config", "parse_errors", env({**FULL, "HTTP_PORT": "0x50", "TRANSCODER_MAX_PORT": "2147483648",
                                     "CONSUL_ENABLED": "yes", "CONSUL_RE_REGISTER_TIME_SEC": "10",
                                     "MK_GW_USE_TLS": " true"}))
write("config", "limits_out_of_range", env({**FULL, "VIDEO_BUFFER_MAX_BYTES": "2097151",
                                            "VIDEO_BUFFER_MAX_PACKET_BYTES": "12001", "NACK_MAX_PAIRS": "",
                                            "NACK_RESEND_BITRATE_PERCENT": "10001",
                                            "NACK_RESEND_MIN_BYTES_PER_SEC": "0"}))
write("config", "missing_and_bad", "HTTP_PORT=abc\nGRPC_PORT=\nno equals sign\n=value\n")
write("config", "durations", env({**FULL, "CONSUL_RE_REGISTER_TIME_SEC": "-1.5h2m.5s3ms4us5\u00b5s6\u03bcs7ns"}))
write("config", "duration_limit", env({**FULL, "CONSUL_RE_REGISTER_TIME_SEC": "2562047h47m16.854775807s"}))
write("config", "duplicates", env(FULL) + "HTTP_PORT=bad\nGRPC_PORT=also bad\n")

# --- control: handler byte, then the request message --------------------------

HANDLERS = {
    0: "AddOutputRequest", 1: "RemoveOutputRequest", 2: "RequestKeyFrameRequest", 3: "SetBitrateRequest",
    4: "VideoOutputParamsRequest", 5: "RequestNackRequest", 6: "SetOutputLiveRequest",
}


def encode(message, text):
    return subprocess.run(
        ["protoc", f"--encode=siptranslator.{message}", f"-I{ROOT / 'proto'}", "siptranslator/siptranslator.proto"],
        input=text.encode(), capture_output=True, check=True).stdout


def control(name, handler, text):
    write("control", name, bytes([handler]) + encode(HANDLERS[handler], text))


OUTPUT = ('Output { ID: "out-new" VideoAddr: "127.0.0.1:5004" VideoCodec: VP8 VideoPayload: 96 '
          'Quality { Width: 1280 Height: 720 BitrateKBitSec: 1500 FrameRate: 30 } }')
control("add_complete", 0, f'EventID: "event" SessionID: "session" {OUTPUT}')
control("add_known", 0, f'EventID: "event" {OUTPUT.replace("out-new", "out-fuzz")}')
control("add_without_quality", 0, 'Output { ID: "o" VideoAddr: "127.0.0.1:5004" VideoPayload: 96 }')
control("add_empty", 0, "")
control("remove_known", 1, 'EventID: "e" OutputID: "out-fuzz"')
control("remove_unknown", 1, 'OutputID: "nobody"')
control("remove_broken", 1, 'OutputID: "out-broken"')
control("key_frame_known", 2, 'OutputID: "out-fuzz"')
control("key_frame_unknown", 2, 'OutputID: ""')
control("bitrate_known", 3, 'OutputID: "out-fuzz" Bitrate: -1')
control("bitrate_broken", 3, 'OutputID: "out-broken" Bitrate: 2000000')
control("video_params", 4, 'OutputID: "out-fuzz" Quality { Width: 1 }')
control("nack_known", 5, 'OutputID: "out-fuzz" Nacks { PacketID: 70000 LostPackets: 65535 } '
                         'Nacks { PacketID: 1 LostPackets: 4294967295 }')
control("nack_empty_list", 5, 'OutputID: "out-fuzz"')
control("nack_unknown", 5, 'OutputID: "x" Nacks { PacketID: 5 }')
control("live_known", 6, 'EventID: "e" OutputID: "out-fuzz"')
control("live_unknown", 6, 'EventID: "e" OutputID: "gone"')

# --- http_ping: mode byte (7: raw requests, else the /ping query) -----------

NODE = "7c1f0f52-3e5b-4f0e-9a51-2d8e6b1c4a90"
write("http_ping", "right_id", f"\x00service_node_id={NODE}")
write("http_ping", "upper_case_id", f"\x00service_node_id={NODE.upper()}")
write("http_ping", "no_query", "\x00")
write("http_ping", "second_value", f"\x00service_node_id=other&service_node_id={NODE}&pretty")
write("http_ping", "encoded_id", "\x00service_node_id=" + "".join(f"%{ord(c):02X}" for c in NODE))
write("http_ping", "plus_and_blanks", f"\x00a=b+c&service_node_id=+{NODE}")
write("http_ping", "fragment", f"\x00ser#vice_node_id=other&service_node_id={NODE}&pretty")
write("http_ping", "raw_post", "\x07POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
write("http_ping", "raw_pipelined",
      f"\x07GET /ping?service_node_id={NODE} HTTP/1.1\r\nHost: x\r\n\r\n"
      "OPTIONS /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /service-info?pretty HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
write("http_ping", "raw_garbage", "\x07\x00\xff GET / HTTP/9\r\n\r\n")

#!/usr/bin/env python3
"""Writes the committed seed corpora of the radar fuzz targets under fuzz/corpus/.

The seeds are a few well-formed radar messages of every kind and the borderline framings (sizes 16,
1516, out of range, cut short), built here from the radar's record layouts with struct, so that
the fuzzers start from inputs that reach deep. The file-camera seeds are small clips of
tests/data/clips, copied and cut by the same script. Run it only to change the seeds, then commit
what it wrote; regression inputs (crash-*, leak-*, timeout-*) in the corpus folders are kept.

Usage: fuzz/make-seeds.py
"""
import os
import shutil
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
CLIPS = os.path.join(ROOT, "tests", "data", "clips")

CONTROL = 0xCEF00016
TRACK_REQUEST = 0xCEF00010
ACK = 0xCEF00011
SYS_STATUS = 0xCEF00003
BIT_RESULTS = 0xCEF00014
COMPASS = 0xCEF00020
TRACK_REPORT = 0xCEF00008
SHUTDOWN = 0xCEF00012


def header(code, size, time=1700000000, ser_num=1):
    return struct.pack("<IIII", code, size, time, ser_num)


def message(code, body, ser_num=1, size=None):
    return header(code, 16 + len(body) if size is None else size, ser_num=ser_num) + body


def status_body(ack_req=1, sw_version=b"RDP 4.2"):
    words = [7, 0xFFFFFFFF, 0, 1700000000, 1, ack_req, 2, 1, 0, 0, 8, 10340, 0, 3, 5, 0, 7, 0]
    return struct.pack("<18I", *words) + sw_version.ljust(24, b"\0")[:24]


def control_body(host=b"127.0.0.1", port=20020):
    words = [0, 0, 0, 0, 8, 0, 7, 30, 300, 330, 2000, 10340, 0, 3, 0, 1, 0, 0, 1, 0, port]
    return struct.pack("<21I", *words) + host.ljust(24, b"\0")[:24]


def track(id_target, x, y, action=1, db_state=1, type_=0, type_confidence=1, trg_type=2, atr=0.75):
    return struct.pack(
        "<IIIffffffffIIIIIIffiIf",
        id_target, 1700000000, 1700000001, x, y, 1.5, -0.5, 2.0, 2.0, 0.1, 0.1,
        action, db_state, type_, type_confidence, 0, 0, 12.5, 1.25, 3, trg_type, atr)


def track_report_body(tracks, n_tracks=None):
    filled = b"".join(tracks)
    body = struct.pack("<III", 1, 0, len(tracks) if n_tracks is None else n_tracks) + filled
    return body.ljust(892, b"\0")


def compass_body(lat=32.0, lon=35.0, full_texts=False):
    ints = struct.pack("<8i", 1, 2, 3, 4, 5, 6, 7, 8) + struct.pack("<4f", 1.5, -2.5, 0, 0)
    ints += struct.pack("<4i", 9, 10, 11, 12) + struct.pack("<16i", *range(16))
    chars = struct.pack("<4b", -1, 2, 3, -128)
    fill = b"X" if full_texts else b"\0"
    texts = (b"GPS OK".ljust(50, fill) + b"no error".ljust(50, fill))
    tail = struct.pack("<iffiffffII", 7, 90.0, 91.5, -3, 0.5, lat, lon, 120.0, 1, 1)
    tail += struct.pack("<Hbb", 65535, -5, 6) + struct.pack("<9i", *range(9))
    tail += b"valid".ljust(32, fill)
    body = ints + chars + texts + tail
    assert len(body) == 344, len(body)
    return body


def bit_body():
    return struct.pack("<16I", *range(1, 17))


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def full_message(code, body, size=None, ser_num=1):
    """A whole 1516-byte record as the dump sees it."""
    return message(code, body, ser_num=ser_num, size=size).ljust(1516, b"\0")[:1516]


def radar_messages():
    two = [track(11, 1000.0, 500.0), track(12, -250.0, 75.0, action=2, trg_type=3, type_=2)]
    ten = [track(100 + i, 10.0 * (i + 1), 5.0 * (i + 1), action=1 + i % 3) for i in range(10)]
    invalid = [
        track(21, 1.0, 1.0, action=0), track(22, 1.0, 1.0, action=4), track(23, 1.0, 1.0, db_state=6),
        track(24, 1.0, 1.0, type_=3), track(25, 1.0, 1.0, trg_type=4), track(26, 0.0, 1.0),
        track(27, 1.0, -0.0), track(28, float("nan"), 1.0),
    ]
    return {
        "control": (CONTROL, control_body()),
        "control-long-host": (CONTROL, control_body(host=b"x" * 30)),
        "status-ack-req-0": (SYS_STATUS, status_body(ack_req=0)),
        "status-full-version": (SYS_STATUS, status_body(sw_version=b"V" * 24)),
        "ack": (ACK, status_body()),
        "track-request": (TRACK_REQUEST, struct.pack("<II", 0, 1)),
        "report-two": (TRACK_REPORT, track_report_body(two)),
        "report-ten": (TRACK_REPORT, track_report_body(ten)),
        "report-claims-eleven": (TRACK_REPORT, track_report_body(ten, n_tracks=11)),
        "report-claims-max": (TRACK_REPORT, track_report_body(two, n_tracks=0xFFFFFFFF)),
        "report-invalid": (TRACK_REPORT, track_report_body(invalid)),
        "report-delete": (TRACK_REPORT, track_report_body([track(11, 1.0, 1.0, action=3)])),
        "compass": (COMPASS, compass_body()),
        "compass-zero": (COMPASS, compass_body(0.0, 0.0)),
        "compass-full-texts": (COMPASS, compass_body(full_texts=True)),
        "bit": (BIT_RESULTS, bit_body()),
        "shutdown": (SHUTDOWN, struct.pack("<I", 0x80)),
        "unknown": (0x10, b"\x01\x02\x03"),
    }


def dump_seeds():
    for name, (code, body) in radar_messages().items():
        write("fuzz_elta_dump", name, full_message(code, body))
    write("fuzz_elta_dump", "unknown-size-1600", full_message(0xCEF000AB, b"\xAA" * 20, size=1600))
    write("fuzz_elta_dump", "unknown-size-0", full_message(0xCEF000AB, b"", size=0))
    write("fuzz_elta_dump", "unknown-size-1516", full_message(0xCEF000AB, b"\x5A" * 1500))


def receive_seeds():
    msgs = radar_messages()
    status = message(SYS_STATUS, status_body())
    report = message(TRACK_REPORT, msgs["report-two"][1])
    write("fuzz_elta_receive", "status", status)
    write("fuzz_elta_receive", "three-messages", status + report + message(COMPASS, compass_body()))
    write("fuzz_elta_receive", "header-only", header(0xCEF000AB, 16))
    write("fuzz_elta_receive", "largest", message(0xCEF000AB, b"\x11" * 1500))
    write("fuzz_elta_receive", "header-cut-at-10", status[:10])
    write("fuzz_elta_receive", "body-cut-short", report[:100])
    write("fuzz_elta_receive", "size-8", header(SYS_STATUS, 8) + status_body())
    write("fuzz_elta_receive", "size-1517", header(SYS_STATUS, 1517) + b"\0" * 1501)
    write("fuzz_elta_receive", "size-max", header(SYS_STATUS, 0xFFFFFFFF) + status_body())


# Radar message fuzzer input: one byte choosing how the message travels (bit 0: 0 datagram,
# 1 TCP), then the message bytes as sent.
def radar_message_seeds():
    for name, (code, body) in radar_messages().items():
        msg = message(code, body)
        write("fuzz_radar_message", "udp-" + name, b"\x00" + msg)
    msgs = radar_messages()
    write("fuzz_radar_message", "tcp-status", b"\x01" + message(SYS_STATUS, status_body()))
    write("fuzz_radar_message", "tcp-report-two", b"\x01" + message(TRACK_REPORT, msgs["report-two"][1]))
    write("fuzz_radar_message", "tcp-compass", b"\x01" + message(COMPASS, compass_body()))
    write("fuzz_radar_message", "udp-short", b"\x00" + b"\x03\x00\xf0\xce\x10\x00")
    write("fuzz_radar_message", "udp-size-1600", b"\x00" + header(TRACK_REPORT, 1600) + msgs["report-two"][1])
    write("fuzz_radar_message", "udp-size-24-long-body",
          b"\x00" + header(TRACK_REPORT, 24) + msgs["report-two"][1])
    write("fuzz_radar_message", "tcp-size-8", b"\x01" + header(SYS_STATUS, 8))


def clip_seeds():
    """Small clips for the file camera targets: whole ones, and cut ones that end early."""
    picks = ["h264-bframes.mov", "h264-slices.mov", "audio-only.mov", "never-decodes.mov",
             "truncated.mov", "mjpeg.mov", "two-h264.mov"]
    for target in ("fuzz_file_camera", "fuzz_file_probe"):
        for name in picks:
            src = os.path.join(CLIPS, name)
            if os.path.exists(src) and os.path.getsize(src) <= 24 * 1024:
                dst = os.path.join(CORPUS, target)
                os.makedirs(dst, exist_ok=True)
                shutil.copyfile(src, os.path.join(dst, name))
        src = os.path.join(CLIPS, "h264-bframes.mov")
        if os.path.exists(src):
            with open(src, "rb") as f:
                data = f.read()
            write(target, "h264-bframes-first-2k.mov", data[:2048])


def avcc_record(clip="h264-bframes.mov"):
    """The avcC record of a committed clip: one SPS and one PPS with 4-byte length fields."""
    with open(os.path.join(CLIPS, clip), "rb") as f:
        data = f.read()
    at = data.find(b"avcC")
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at + 4:at - 4 + size]


def nal(header, payload):
    unit = bytes([header]) + payload
    return struct.pack(">I", len(unit)) + unit


# H.264 fuzzer input: a 16-bit little-endian extradata length, the extradata, then one packet.
def h264_seeds():
    rec = avcc_record()
    sei = nal(0x06, b"\x05\x04test\x80")
    idr = nal(0x65, bytes(range(0x88, 0xC8)))
    slice_ = nal(0x41, bytes(range(0x9A, 0xBA)))

    def seed(name, record, packet):
        write("fuzz_h264_config", name, struct.pack("<H", len(record)) + record + packet)

    seed("sei-then-idr", rec, sei + idr)
    seed("idr-only", rec, idr)
    seed("four-slices", rec, idr + nal(0x65, b"\x11" * 20) + nal(0x65, b"\x22" * 20) + nal(0x65, b"\x33" * 20))
    seed("non-idr-and-filler", rec, slice_ + nal(0x0C, b"\xff" * 8))
    seed("no-slice", rec, sei + nal(0x09, b"\x10"))
    # Recovery point messages in front of a slice that is no IDR: alone, and behind a buffering
    # period message with an emulation prevention byte.
    seed("recovery-point", rec, nal(0x06, b"\x06\x01\xc4\x80") + slice_)
    seed("recovery-point-behind", rec, nal(0x06, b"\x00\x03\x00\x00\x03\x01\x06\x01\xc4\x80") + slice_)
    seed("length-past-end", rec, struct.pack(">I", 0xFFFFFF00) + b"\x06\x05" + idr)
    seed("zero-lengths", rec, struct.pack(">I", 0) * 3 + idr)
    seed("short-packet", rec, b"\x00\x00\x00\x01")
    seed("annexb-extradata", b"\x00\x00\x00\x01\x67\x64\x00\x0c\x00\x00\x00\x01\x68\xee", idr)
    seed("sps-longer-than-record", rec[:6] + b"\xff\xff" + rec[8:20], idr)
    seed("two-byte-lengths", rec[:4] + bytes([rec[4] & 0xFC | 1]) + rec[5:], idr)
    seed("no-pps", rec[:8 + struct.unpack(">H", rec[6:8])[0]] + b"\x00", idr)
    # The start of an open-GOP cut in Annex B form, parameter sets in front: an I slice that is
    # no IDR, frame_num 15 and picture order lsb 48 under the clip's own SPS, as the renumbering
    # of a pass after the first reads it.
    open_rec = avcc_record("open-gop-h264.mov")
    sps_len = struct.unpack(">H", open_rec[6:8])[0]
    sps = open_rec[8:8 + sps_len]
    pps_len = struct.unpack(">H", open_rec[9 + sps_len:11 + sps_len])[0]
    pps = open_rec[11 + sps_len:11 + sps_len + pps_len]
    start = b"\x00\x00\x00\x01"
    seed("open-gop-start", open_rec, start + sps + start + pps + b"\x00\x00\x01\x41\x88\xfe\x00"
         + bytes(range(0x9A, 0xBA)))


# Radar configuration fuzzer input: a flags byte (bits 0-5: DEVIP, HTTP_PORT, UDP_LISTEN_PORT,
# ELTA_NORTH_OFFSET, GEO_POSITION, ASSOCIATED_DEVICES present; bit 6: debug-devices option), the
# texts of the present keys each ended by a zero byte, then messages behind 16-bit lengths.
def radar_config_seeds():
    msgs = radar_messages()

    def framed(name):
        code, body = msgs[name]
        m = message(code, body)
        return struct.pack("<H", len(m)) + m

    session = framed("compass") + framed("report-two") + framed("status-ack-req-0") + framed("report-delete")
    cases = {
        "full": (0x3F, ["127.0.0.1", "20020", "20021", "1.5708", "[32.1, 34.8, 100]", '["00b1", "00b2"]']),
        "debug-devices": (0x7F, ["127.0.0.1", "20020", "20021", "abc", "[32, 35]", "[]"]),
        "geo-one-element": (0x37, ["h", "1", "2", "[32.1]", '["00b1"]']),
        "geo-empty": (0x37, ["h", "1", "2", "[]", '["00b1"]']),
        "geo-not-json": (0x37, ["h", "1", "2", "32.1, 34.8", '["00b1"]']),
        "geo-object": (0x37, ["h", "1", "2", '{"lat": 32}', '["00b1"]']),
        "geo-strings": (0x37, ["h", "1", "2", '["32", null]', '["00b1"]']),
        "associated-object": (0x37, ["h", "1", "2", "[32, 35]", '{"a": "00b1"}']),
        "associated-mixed": (0x37, ["h", "1", "2", "[32, 35]", '[1, "00b1", null, ["x"], "00b2"]']),
        "associated-not-json": (0x37, ["h", "1", "2", "[32, 35]", "00b1,00b2"]),
        "no-position": (0x27, ["h", "1", "2", '["00b1"]']),
        "no-devip": (0x3E, ["1", "2", "0", "[32, 35]", "[]"]),
        "no-udp-port": (0x03, ["h", "1"]),
        "empty-values": (0x07, ["", "", ""]),
    }
    for name, (flags, texts) in cases.items():
        data = bytes([flags]) + b"".join(t.encode() + b"\0" for t in texts) + session
        write("fuzz_radar_config", name, data)
    data = bytes([0x37]) + b"h\0001\0002\000[32, 35]\000[\"00b1\"]\0" + framed("report-claims-eleven") + framed("report-invalid")
    write("fuzz_radar_config", "reports-odd", data)


if __name__ == "__main__":
    radar_config_seeds()
    h264_seeds()
    dump_seeds()
    receive_seeds()
    radar_message_seeds()
    clip_seeds()

#!/usr/bin/env python3
"""Writes the project's stand-in loader images next to this script.

The maker's chip programs are not shipped. The built-in images are small
placeholders that the simulated chips accept as their loader; for real chips
the maker's loader files are placed in the working directory, where they take
precedence over the built-in ones.

USB loaders of ko48 and ko25 are wrapped in a loader container (head and entry
table scrambled under the fixed head key, CRC-16/XMODEM checks); the others are
raw. Run it again after changing anything here; the output is deterministic.
Usage: make_loaders.py [output directory]  (default: this directory)
"""

import pathlib
import re
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
CONSTANTS = HERE.parent.parent / "common" / "kz_constants.h"

# Build time stored in the information entry: 2024-01-01 00:00:00 UTC,
# counted from 2016-01-01 00:00:00 UTC.
BUILD_TIME = 1704067200 - 1451606400
VERSION_TEXT = "standin-1.0"
CONTAINER_VERSION = 3


def head_key():
    text = CONSTANTS.read_text()
    m = re.search(r"HEAD_KEY\s*=\s*(0x[0-9A-Fa-f]+)", text)
    if not m:
        raise SystemExit("HEAD_KEY not found in " + str(CONSTANTS))
    return int(m.group(1), 16)


def crc16(data):
    reg = 0
    for b in data:
        reg ^= b << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) if reg & 0x8000 else (reg << 1)
            reg &= 0xFFFF
    return reg


def scramble(key, data, address=0):
    out = bytearray(data)
    if not out:
        return bytes(out)
    reg = (key ^ (address // 4)) & 0xFFFF
    out[0] ^= reg & 0xFF
    for i in range(1, len(out)):
        reg = ((reg << 1) ^ 0x1021) if reg & 0x8000 else (reg << 1)
        reg &= 0xFFFF
        out[i] ^= reg & 0xFF
    return bytes(out)


def standin_image(chip, channel, size):
    """Recognisable, deterministic bytes of the given size."""
    text = ("KZ stand-in loader %s %s\n" % (chip, channel)).encode()
    body = bytearray(text)
    i = 0
    while len(body) < size:
        body.append((i * 37 + len(text)) & 0xFF)
        i += 1
    return bytes(body[:size])


def container(loader):
    key = head_key()
    info = struct.pack("<I", BUILD_TIME) + VERSION_TEXT.encode() + b"\0"
    info += b"\0" * (16 - len(info)) if len(info) < 16 else b""
    payloads = [(0, 0, info), (1, 1, loader)]
    table_len = 32 * len(payloads)
    offset = 32 + table_len
    entries = b""
    data = b""
    for etype, flags, payload in payloads:
        plain = struct.pack("<BBHII", etype, flags, crc16(payload), offset + len(data), len(payload))
        plain += b"\0" * (32 - len(plain))
        entries += scramble(key, plain)
        data += payload
    total = 32 + table_len + len(data)
    tail = struct.pack("<HIIH", crc16(entries), total, len(payloads), CONTAINER_VERSION)
    tail += b"\0" * (26 - len(tail))
    head = b"KZFV" + struct.pack("<H", crc16(tail)) + tail
    return scramble(key, head) + entries + data


# (file name, chip, channel, size, wrapped in a container)
IMAGES = [
    ("zy66loader.enc", "zy66", "usb", 1000, False),
    ("ko48loader.bin", "ko48", "usb", 1500, True),
    ("ko25loader.bin", "ko25", "usb", 1500, True),
    ("ko78loader.bin", "ko78", "usb", 1200, False),
    ("zy66Serialloader.enc", "zy66", "uart", 800, False),
    ("ko48Serialloader.enc", "ko48", "uart", 900, False),
]


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE
    for name, chip, channel, size, wrapped in IMAGES:
        image = standin_image(chip, channel, size)
        if wrapped:
            image = container(image)
        (out / name).write_bytes(image)
        print("%-22s %5d bytes%s" % (name, len(image), " (container)" if wrapped else ""))


if __name__ == "__main__":
    main()

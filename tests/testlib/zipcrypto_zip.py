#!/usr/bin/env python3
"""Packs files (named as given) into a ZIP archive whose entries use the traditional PKWARE encryption, which
Python's zipfile reads but does not write. With --descriptor the entries are written as a
streaming writer does: flag bit 3, sizes and CRC in a data descriptor after the data, and
the password check byte taken from the time instead of the CRC.

usage: zipcrypto_zip.py <archive> <password> stored|deflated [--descriptor] <file>...
"""
import os
import struct
import sys
import zlib

CRC_TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE.append(c)


class Cipher:
    def __init__(self, password):
        self.keys = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, b):
        k0, k1, k2 = self.keys
        k0 = CRC_TABLE[(k0 ^ b) & 0xFF] ^ (k0 >> 8)
        k1 = ((k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = CRC_TABLE[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8)
        self.keys = [k0, k1, k2]

    def encrypt(self, data):
        out = bytearray()
        for b in data:
            t = (self.keys[2] & 0xFFFF) | 2
            out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(b)
        return bytes(out)


def main(archive, password, method, files):
    descriptor = "--descriptor" in files
    files = [f for f in files if f != "--descriptor"]
    dos_time, dos_date = (12 << 11) | (34 << 5) | 28, ((2020 - 1980) << 9) | (6 << 5) | 15
    flags = 1 | (8 if descriptor else 0)
    method_id = 0 if method == "stored" else 8
    central, offset = b"", 0
    with open(archive, "wb") as out:
        for path in files:
            name = path.encode()
            data = open(path, "rb").read()
            crc = zlib.crc32(data)
            body = data
            if method_id == 8:
                packer = zlib.compressobj(6, zlib.DEFLATED, -15)
                body = packer.compress(data) + packer.flush()
            check = (dos_time >> 8) if descriptor else (crc >> 24)
            cipher = Cipher(password.encode())
            body = cipher.encrypt(os.urandom(11) + bytes([check & 0xFF])) + cipher.encrypt(body)
            sizes = (0, 0, 0) if descriptor else (crc, len(body), len(data))
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method_id, dos_time,
                                  dos_date, *sizes, len(name), 0) + name + body)
            if descriptor:
                out.write(struct.pack("<IIII", 0x08074B50, crc, len(body), len(data)))
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method_id,
                                   dos_time, dos_date, crc, len(body), len(data), len(name),
                                   0, 0, 0, 0, 0, offset) + name
            offset = out.tell()
        out.write(central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(files), len(files),
                                        len(central), offset, 0))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])

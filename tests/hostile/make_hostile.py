#!/usr/bin/env python3
"""Writes hostile and damaged ZIP archives, one per case, for the extraction tests, the
fuzzing seeds and the deep-name benchmark.

usage: make_hostile.py <folder> [case ...]     writes <folder>/<case>.zip (every case if none)
       make_hostile.py --deep <levels> <file>  one entry named "a/" * levels + "f.txt", then ok.txt
       make_hostile.py --list                  prints the case names

Most archives are assembled field by field (struct), so that a header can say what the data
do not; Python's zipfile makes the streamed archives. Every
archive is the same on every run. What each case must do on extraction is in
tests/hostile_archive_test.cpp.
"""
import bz2
import io
import lzma
import os
import struct
import sys
import zipfile
import zlib

DOS_TIME, DOS_DATE = 0, (2020 - 1980) << 9 | 1 << 5 | 1  # 2020-01-01 00:00
UNIX_FILE = 0o100644 << 16
FLAG_ENCRYPTED, FLAG_DESCRIPTOR, FLAG_UTF8 = 0x1, 0x8, 0x800
ZIP64_MARK = 0xFFFFFFFF
TIB, MIB = 1 << 40, 1 << 20


def pattern(n):
    """Bytes the tests can compute too: byte i is (i * i + 7 * i) mod 251."""
    return bytes((i * i + 7 * i) % 251 for i in range(n))


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Entry:
    """One entry as the headers describe it; the declared fields default to the truth."""

    def __init__(self, name, content=b"", method=8, **declared):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.method = method
        self.data = declared.pop("data", None)
        if self.data is None:
            self.data = deflate(content) if method == 8 else content
        self.crc = declared.pop("crc", zlib.crc32(content))
        self.csize = declared.pop("csize", len(self.data))
        self.usize = declared.pop("usize", len(content))
        self.flags = declared.pop("flags", 0)
        self.extra = declared.pop("extra", b"")  # blocks after the Zip64 block, if any
        # None: a Zip64 block when a size needs one; True: always; False: never, whatever
        # the size fields hold.
        self.force_zip64 = declared.pop("zip64", None)
        if isinstance(name, str) and not name.isascii():
            self.flags |= FLAG_UTF8
        assert not declared, declared

    def zip64(self):
        if self.force_zip64 is not None:
            return self.force_zip64
        return self.csize >= ZIP64_MARK or self.usize >= ZIP64_MARK

    def fields(self):
        """version needed, flags, method, time, date, crc, sizes, name length, extra."""
        extra = b""
        csize, usize = min(self.csize, ZIP64_MARK), min(self.usize, ZIP64_MARK)
        if self.zip64():
            extra = struct.pack("<HHQQ", 1, 16, self.usize, self.csize)
            csize = usize = ZIP64_MARK
        extra += self.extra
        version = 45 if self.zip64() else 20
        return struct.pack("<HHHHHIIIHH", version, self.flags, self.method, DOS_TIME, DOS_DATE,
                           self.crc, csize, usize, len(self.name), len(extra)), extra

    def local_header(self):
        fixed, extra = self.fields()
        return b"PK\x03\x04" + fixed + self.name + extra

    def central_header(self, offset):
        fixed, extra = self.fields()
        return (b"PK\x01\x02" + struct.pack("<H", 0x031E) + fixed +
                struct.pack("<HHHII", 0, 0, 0, UNIX_FILE, offset) + self.name + extra)


def end_record(count, directory_size, directory_offset):
    return b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, directory_size,
                                       directory_offset, 0)


def assemble(entries):
    """Local header and data of each entry, then the central directory and the end record."""
    body, offsets = bytearray(), []
    for e in entries:
        offsets.append(len(body))
        body += e.local_header() + e.data
    directory = b"".join(e.central_header(o) for e, o in zip(entries, offsets))
    return bytes(body) + directory + end_record(len(entries), len(directory), len(body))


# ---- the cases: each returns the archive's bytes


def symlink_in_dest():
    # The test puts links at out/link and out/f.txt before extracting.
    return assemble([Entry("link/pwn.txt", b"pwned"), Entry("link/deeper/x.txt", b"pwned too"),
                     Entry("f.txt", b"new f"), Entry("good.txt", b"good"),
                     Entry("sub/ok.txt", b"ok")])


def plain():
    return assemble([Entry("good.txt", b"good"), Entry("sub/ok.txt", b"ok")])


def deep_name(levels=32760):
    return assemble([Entry("a/" * levels + "f.txt", b"deep", method=0), Entry("ok.txt", b"ok")])


LIE_TEXT = b"forty-four bytes of data that claim far more"  # 44 bytes


def lie_1tib_deflated():
    return assemble([Entry("big.bin", LIE_TEXT, usize=TIB), Entry("after.txt", b"after")])


def lie_1tib_stored():
    return assemble([Entry("big.bin", LIE_TEXT, method=0, csize=TIB, usize=TIB),
                     Entry("after.txt", b"after")])


def lie_1mib():
    return assemble([Entry("big.bin", LIE_TEXT, usize=MIB), Entry("after.txt", b"after")])


def truncated():
    # The directory says cut.bin holds 100000 bytes; the file ends after 5000 of them.
    archive = bytearray(assemble([Entry("first.txt", b"first"),
                                  Entry("cut.bin", pattern(5000), method=0)]))
    second = archive.rfind(b"PK\x01\x02")
    struct.pack_into("<II", archive, second + 20, 100000, 100000)
    return bytes(archive)


def wrong_local_offset():
    # The directory places moved.txt 4 bytes into its local header (within its name, so the
    # spans of the entries do not overlap).
    archive = bytearray(assemble([Entry("first.txt", b"first"), Entry("moved.txt", b"moved"),
                                  Entry("after.txt", b"after")]))
    second = archive.find(b"PK\x01\x02", archive.find(b"PK\x01\x02") + 4)
    offset, = struct.unpack_from("<I", archive, second + 42)
    struct.pack_into("<I", archive, second + 42, offset + 4)
    return bytes(archive)


def bad_crc():
    return assemble([Entry("good.txt", b"good"),
                     Entry("bad_new.txt", b"new data", method=0, crc=zlib.crc32(b"other")),
                     Entry("bad_old.txt", b"replacement", crc=zlib.crc32(b"other"))])


def bad_deflate():
    # Block type 3 does not exist: the entry fails, the one after it still comes out.
    return assemble([Entry("bad.txt", b"never decoded", data=b"\x07\x00\x00\x00"),
                     Entry("after.txt", b"after the bad one")])


def bzip2_longer():
    # The stream holds 5000 bytes; the headers declare the first 1000 (CRC of those).
    data = pattern(5000)
    return assemble([Entry("long.bin", data[:1000], method=12, data=bz2.compress(data)),
                     Entry("plain.txt", b"plain")])


def lzma_huge_window():
    # The LZMA header claims a 4 GiB dictionary and the entry 1 GiB: not allocated.
    stream = lzma.compress(b"tiny", format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}])
    header = bytes([16, 2, 5, 0, 0x5D]) + struct.pack("<I", 0xFFFFFFFF)
    return assemble([Entry("huge.bin", b"tiny", method=14, data=header + stream, usize=1 << 30,
                           flags=2),
                     Entry("plain.txt", b"plain")])


def encrypted():
    # Flag bit 0 with a 12-byte header no password opens.
    data = bytes(range(12)) + b"secret data"
    return assemble([Entry("secret.txt", b"secret data", method=0, data=data,
                           csize=len(data), flags=FLAG_ENCRYPTED),
                     Entry("plain.txt", b"plain")])


def unread_method(method):
    # The data need not be valid: nothing may try to decode them.
    return assemble([Entry("packed.txt", b"packed by another method\n" * 50, method=method,
                           data=bytes(range(200))), Entry("plain.txt", b"plain")])


def deflate64():
    return unread_method(9)


def ppmd():
    return unread_method(98)


def method99():
    # AES's method number without the AES block or the encryption flag.
    return assemble([Entry("packed.txt", b"not really AES", method=99,
                           data=b"not really AES"), Entry("plain.txt", b"plain")])


class ZipCrypto:
    """The traditional PKWARE cipher, encrypting."""

    def __init__(self, password):
        self.keys = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, b):
        k0, k1, k2 = self.keys
        k0 = (zlib.crc32(bytes([b]), k0 ^ 0xFFFFFFFF) ^ 0xFFFFFFFF)
        k1 = ((k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = (zlib.crc32(bytes([k1 >> 24]), k2 ^ 0xFFFFFFFF) ^ 0xFFFFFFFF)
        self.keys = [k0, k1, k2]

    def encrypt(self, data):
        out = bytearray()
        for b in data:
            t = (self.keys[2] & 0xFFFF) | 2
            out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(b)
        return bytes(out)


def aes_block(version=2, strength=3, method=0):
    return struct.pack("<HHH2sBH", 0x9901, 7, version, b"AE", strength, method)


VERDICT_PASSWORD = b"pw"


def verdict_mix():
    """Entries whose verdicts once hung on the entry before them; opened with the password
    "pw". aes.bin has an AES-256 block but no key the password opens. m99.bin has AES's
    method number and no AES block, the traditional header of "pw" with check byte 0, and
    CRC 0. nozip64.bin marks both sizes as Zip64 and has no Zip64 block; z64.bin before it
    declares the very sizes of its data, with the right CRC."""
    garbage_aes = bytes(range(16)) + b"\xA5\x5A" + b"hello" + bytes(10)
    crypto = ZipCrypto(VERDICT_PASSWORD)
    m99 = crypto.encrypt(bytes(11) + b"\x00") + crypto.encrypt(b"arbitrary bytes, no check")
    body = b"same length, right CRC"
    return assemble([
        Entry("aes.bin", b"hello", method=99, data=garbage_aes, crc=0, flags=FLAG_ENCRYPTED,
              extra=aes_block()),
        Entry("m99.bin", b"", method=99, data=m99, crc=0, usize=len(m99) - 12,
              flags=FLAG_ENCRYPTED),
        Entry("good.txt", b"good"),
        Entry("z64.bin", body, method=0, zip64=True),
        Entry("nozip64.bin", body, method=0, csize=ZIP64_MARK, usize=ZIP64_MARK, zip64=False),
        Entry("last.txt", b"last", method=0),
    ])


def zip64_marker_without_field():
    body = b"same length, right CRC"
    return assemble([Entry("z64.bin", body, method=0, zip64=True),
                     Entry("nozip64.bin", body, method=0, csize=ZIP64_MARK, usize=ZIP64_MARK,
                           zip64=False),
                     Entry("after.txt", b"after")])


def legacy_one_byte(declared=0xFFFFFFFE):
    """One compressed byte each for shrunk, reduced 1-4 and imploded entries declaring
    nearly 4 GiB (a 32-bit size; 1 TiB in the Zip64 variant)."""
    return assemble([Entry("m%d.bin" % method, b"", method=method, data=b"\x00",
                           usize=declared, crc=0x12345678) for method in range(1, 7)] +
                    [Entry("plain.txt", b"plain")])


def legacy_one_byte_zip64():
    return legacy_one_byte(TIB)


def crc_zero():
    return assemble([Entry("zero_crc.txt", b"data", method=0, crc=0),
                     Entry("empty.txt", b"", method=0)])


def self_overwrite():
    # Extracted into its own folder, the first entry names the archive itself.
    return assemble([Entry("self_overwrite.zip", b"not the archive"), Entry("other.txt", b"other")])


def overlap_bomb(count=20, kernel_size=MIB):
    """Entries whose data overlap: each entry's deflate data open with a stored block that
    quotes the next entry's local header and then run on into that entry's data, down to
    one shared kernel. Every CRC is right; together the entries would make count MiB."""
    entries, output, data = [], b"\0" * kernel_size, deflate(b"\0" * kernel_size)
    for i in reversed(range(count)):  # an entry's output is the next header + its output
        entry = Entry("bomb%02d.bin" % i, output, data=data)
        entries.insert(0, entry)
        header = entry.local_header()
        data = struct.pack("<BHH", 0, len(header), len(header) ^ 0xFFFF) + header + data
        output = header + output
    offsets = [0]
    for e in entries[:-1]:
        offsets.append(offsets[-1] + len(e.local_header()) + 5)
    body = entries[0].local_header() + entries[0].data
    directory = b"".join(e.central_header(o) for e, o in zip(entries, offsets))
    return body + directory + end_record(count, len(directory), len(body))


STREAMED = [("one.txt", b"first streamed entry\n" * 100), ("two/bin.dat", pattern(50000)),
            ("three.txt", b"the last streamed entry\n" * 300)]


class _Unseekable:
    """A pipe-like target: zipfile then writes bit 3 and data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def write(self, b):
        self.data += b
        return len(b)

    def flush(self):
        pass


def streamed():
    out = _Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in STREAMED:
            z.writestr(name, data)
    return bytes(out.data)


def _split_streamed():
    archive = streamed()
    directory = archive.find(b"PK\x01\x02")
    end = archive.rfind(b"PK\x05\x06")
    return archive[:directory], archive[directory:end], archive[end:]


def streamed_garbled():
    body, directory, end = _split_streamed()
    return body + bytes((0xA5 + i) & 0xFF for i in range(len(directory))) + end


def streamed_cut():
    # Only the first central header is left before the end record.
    body, directory, end = _split_streamed()
    second = directory.find(b"PK\x01\x02", 4)
    return body + directory[:second] + end


def streamed_truncated():
    # Cut in the middle of the last entry's data; the end record survived.
    body, _, end = _split_streamed()
    last = body.rfind(b"PK\x03\x04")
    return body[:last + (len(body) - last) // 2] + end


def overflow_sums():
    huge = (1 << 63) - 1
    # The first in name order declares more than a signed 64-bit count holds, and is skipped
    # before any data is read (encrypted, no password given).
    return assemble([Entry("huge0.bin", b"three", usize=(1 << 64) - 1, flags=1),
                     Entry("huge1.bin", b"one", usize=huge), Entry("huge2.bin", b"two", usize=huge)])


def cp866_names():
    # No UTF-8 flag: the bytes are CP866, which other tools read as CP437.
    return assemble([Entry("отчёт.txt".encode("cp866"), b"report one"),
                     Entry("отчет.txt".encode("cp866"), b"report two")])


CASES = {f.__name__: f for f in (
    symlink_in_dest, plain, deep_name, lie_1tib_deflated, lie_1tib_stored, lie_1mib, truncated,
    wrong_local_offset, bad_crc, bad_deflate, bzip2_longer, lzma_huge_window, encrypted, deflate64, ppmd, method99, crc_zero, self_overwrite,
    verdict_mix, zip64_marker_without_field, legacy_one_byte, legacy_one_byte_zip64,
    overlap_bomb, streamed_garbled, streamed_cut, streamed_truncated, overflow_sums, cp866_names)}


def main(argv):
    if argv[:1] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if argv[:1] == ["--deep"] and len(argv) == 3:
        with open(argv[2], "wb") as f:
            f.write(deep_name(int(argv[1])))
        return 0
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    folder, names = argv[0], argv[1:] or list(CASES)
    os.makedirs(folder, exist_ok=True)
    for name in names:
        if name not in CASES:
            print("unknown case: " + name, file=sys.stderr)
            return 2
        with open(os.path.join(folder, name + ".zip"), "wb") as f:
            f.write(CASES[name]())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

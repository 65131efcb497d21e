#!/usr/bin/env python3
"""Writes seed corpora for the fuzz targets.

usage: seed_corpus.py <fixtures dir> <corpus dir>
Creates <corpus dir>/shrink, reduce and implode for the decoder targets: one file per entry of
the legacy fixture archives, framed as the targets expect (see the comment at the top of each
fuzz_*.cpp); and bzip2, lzma, xz and zstd: a few small streams made now (Python's bz2 and
lzma, the zstd program when installed). Creates <corpus dir>/archives for readzip_fuzz and extract_fuzz: whole archives,
namely the fixture archives, every case of tests/hostile/make_hostile.py, and small archives
that the peers installed here (Python's zipfile, zip, 7zz, bsdtar) make of a tiny tree now.
A missing fixtures folder only leaves its seeds out.
"""
import bz2
import glob
import io
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
import make_hostile  # noqa: E402

# Encrypted seeds use the password the extraction target is given.
ZIPCRYPTO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testlib",
                         "zipcrypto_zip.py")
MAX_SEED = 150000  # larger seeds slow every run; the small fixtures cover their methods


def raw_entries(path):
    with open(path, "rb") as f:
        image = f.read()
    for info in zipfile.ZipFile(path).infolist():
        pos = info.header_offset
        name_len, extra_len = struct.unpack_from("<HH", image, pos + 26)
        start = pos + 30 + name_len + extra_len
        yield info, image[start:start + info.compress_size]


def fixture_archives(fixtures):
    return sorted(glob.glob(os.path.join(fixtures, "*.zip")) +
                  glob.glob(os.path.join(fixtures, "*.ZIP")))


def write_decoder_seeds(fixtures, out):
    for sub in ("shrink", "reduce", "implode"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    count = 0
    for path in fixture_archives(fixtures):
        for info, data in raw_entries(path):
            if len(data) > MAX_SEED:
                continue  # larger seeds slow every run
            size = struct.pack("<I", info.file_size)
            method = info.compress_type
            if method == 1:
                sub, framed = "shrink", size + data
            elif 2 <= method <= 5:
                sub, framed = "reduce", bytes([method - 2]) + size + data
            elif method == 6:
                sub, framed = "implode", bytes([info.flag_bits & 6]) + size + data
            else:
                continue
            name = "%s-%s" % (os.path.basename(path), info.filename.replace("/", "_"))
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(framed)
            count += 1
    return count


def library_seed_inputs():
    text = b"".join(b"line %d of the seed\n" % i for i in range(400))
    return [b"", b"a", text, make_hostile.pattern(5000), text + make_hostile.pattern(2000)]


def lzma_zip_form(data):
    # The ZIP form: SDK version, properties size 5, the properties, then the raw stream.
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}])
    props = lzma._encode_filter_properties({"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16})
    return bytes([16, 2, 5, 0]) + props + raw


def zstd_compress(data):
    try:
        return subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def write_library_seeds(out):
    makers = {"bzip2": bz2.compress, "lzma": lzma_zip_form,
              "xz": lambda d: lzma.compress(d, format=lzma.FORMAT_XZ), "zstd": zstd_compress}
    count = 0
    for sub, make in makers.items():
        os.makedirs(os.path.join(out, sub), exist_ok=True)
        for i, data in enumerate(library_seed_inputs()):
            packed = make(data)
            if packed is None:
                continue
            with open(os.path.join(out, sub, "seed%d" % i), "wb") as f:
                f.write(struct.pack("<I", len(data)) + packed)
            count += 1
    return count


def make_tree(root):
    os.makedirs(os.path.join(root, "sub"))
    os.makedirs(os.path.join(root, "emptydir"))
    with open(os.path.join(root, "a.txt"), "wb") as f:
        f.write(b"hello, archive\n" * 20)
    with open(os.path.join(root, "sub", "b.bin"), "wb") as f:
        f.write(make_hostile.pattern(3000))
    open(os.path.join(root, "empty.txt"), "wb").close()


# Peer archives of the tree: (file name, tool, shell command run in the tree; $OUT is the file).
PEERS = [
    ("zip-0.zip", "zip", 'zip -q -r -0 "$OUT" .'),
    ("zip-9.zip", "zip", 'zip -q -r -9 "$OUT" .'),
    ("zip-zip64.zip", "zip", 'zip -q -r -fz "$OUT" .'),
    ("zip-streamed.zip", "zip", 'zip -q -r - . | cat > "$OUT"'),
    ("zip-password.zip", "zip", 'zip -q -r -P secret "$OUT" .'),
    ("7zz.zip", "7zz", '7zz a -tzip -bso0 -bsp0 "$OUT" .'),
    ("7zz-aes.zip", "7zz", '7zz a -tzip -bso0 -bsp0 -mem=AES256 -psecret "$OUT" .'),
    ("7zz-aes128-stored.zip", "7zz", '7zz a -tzip -bso0 -bsp0 -mx=0 -mem=AES128 -psecret "$OUT" .'),
    ("7zz-zipcrypto.zip", "7zz", '7zz a -tzip -bso0 -bsp0 -mem=ZipCrypto -psecret "$OUT" .'),
    ("python-zipcrypto-descriptor.zip", "python3",
     '"$PYTHON" "$ZIPCRYPTO" "$OUT" secret deflated --descriptor a.txt sub/b.bin empty.txt'),
    ("bsdtar.zip", "bsdtar", 'bsdtar -a -cf "$OUT" .'),
]


def python_archives(tree):
    for label, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                          ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", method) as z:
            for folder, dirs, files in os.walk(tree):
                for name in sorted(dirs + files):
                    path = os.path.join(folder, name)
                    z.write(path, os.path.relpath(path, tree))
        yield "python-%s.zip" % label, out.getvalue()


def write_archive_seeds(fixtures, out):
    folder = os.path.join(out, "archives")
    os.makedirs(folder, exist_ok=True)
    seeds = {}
    for path in fixture_archives(fixtures):
        with open(path, "rb") as f:
            seeds["fixture-" + os.path.basename(path)] = f.read()
    for name, make in make_hostile.CASES.items():
        seeds["hostile-%s.zip" % name] = make()
    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        make_tree(tree)
        seeds.update(python_archives(tree))
        for name, tool, command in PEERS:
            if shutil.which(tool) is None:
                continue
            target = os.path.join(work, name)
            env = dict(os.environ, OUT=target, PYTHON=sys.executable, ZIPCRYPTO=ZIPCRYPTO)
            if subprocess.run(command, shell=True, cwd=tree, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                with open(target, "rb") as f:
                    seeds[name] = f.read()
    count = 0
    for name, data in seeds.items():
        if len(data) <= MAX_SEED:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            count += 1
    return count


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    fixtures, out = sys.argv[1], sys.argv[2]
    decoders = write_decoder_seeds(fixtures, out) + write_library_seeds(out)
    archives = write_archive_seeds(fixtures, out)
    print("%d decoder seeds and %d archives written to %s" % (decoders, archives, out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

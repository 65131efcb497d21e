/*
 * Finds the parts of a split zip set on disk, lets a Python script read their entries straight
 * from the bytes, and has installed peer tools test, unpack and join the set. The part order
 * matters: the script numbers disks by argument position and takes the last argument as the part
 * with the end record. The script and the C++ code that parses its output share one format of six
 * tab-separated fields, so a change to one needs the other. Without the tools, the reader gives an
 * empty map and the peer checks are skipped rather than failed.
 */
#include "testlib/split_sets.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa::test {

namespace {

// Reads the end record of the last part (Zip64 too), the central directory from wherever it
// starts, and each entry's local header and data by part and offset in the parts' bytes.
constexpr const char* kReadSet = R"PY(
import hashlib, struct, sys
parts = [open(p, 'rb').read() for p in sys.argv[1:]]
base = [0]
for p in parts:
    base.append(base[-1] + len(p))
data = b''.join(parts)
last = parts[-1]
i = last.rfind(b'PK\x05\x06')
disk, cdisk, n_this, n, cdsize, cdoff, clen = struct.unpack('<HHHHIIH', last[i + 4:i + 22])
if 0xFFFF in (disk, cdisk, n_this, n) or 0xFFFFFFFF in (cdsize, cdoff):
    j = last.rfind(b'PK\x06\x07', 0, i)
    d64, off64, total = struct.unpack('<IQI', last[j + 4:j + 20])
    r = data[base[d64] + off64:base[d64] + off64 + 56]
    assert r[:4] == b'PK\x06\x06'
    disk, cdisk, n_this, n, cdsize, cdoff = struct.unpack('<IIQQQQ', r[16:56])
p = base[cdisk] + cdoff
for _ in range(n):
    f = struct.unpack('<IHHHHHHIIIHHHHHII', data[p:p + 46])
    assert f[0] == 0x02014b50
    csize, usize, nl, xl, cl, dstart, lo = f[8], f[9], f[10], f[11], f[12], f[13], f[16]
    name = data[p + 46:p + 46 + nl].decode('utf-8', 'replace')
    x = data[p + 46 + nl:p + 46 + nl + xl]
    q = 0
    while q + 4 <= len(x):
        tag, size = struct.unpack('<HH', x[q:q + 4])
        if tag == 1:
            v = x[q + 4:q + 4 + size]
            k = 0
            if usize == 0xFFFFFFFF:
                usize = struct.unpack('<Q', v[k:k + 8])[0]; k += 8
            if csize == 0xFFFFFFFF:
                csize = struct.unpack('<Q', v[k:k + 8])[0]; k += 8
            if lo == 0xFFFFFFFF:
                lo = struct.unpack('<Q', v[k:k + 8])[0]; k += 8
            if dstart == 0xFFFF:
                dstart = struct.unpack('<I', v[k:k + 4])[0]
        q += 4 + size
    p += 46 + nl + xl + cl
    a = base[dstart] + lo
    l = struct.unpack('<IHHHHHIIIHH', data[a:a + 30])
    whole = l[0] == 0x04034b50 and lo + 30 + l[9] + l[10] <= len(parts[dstart])
    start = a + 30 + l[9] + l[10]
    sha = hashlib.sha256(data[start:start + csize]).hexdigest()
    print('%s\t%d\t%d\t%d\t%d\t%s' % (name, dstart, lo, whole, l[2], sha))
)PY";

}  // namespace

std::vector<std::string> StandardSetParts(const std::string& base) {
    std::vector<std::string> parts;
    for (int i = 1;; ++i) {
        char suffix[16];
        // The width in %02d is a minimum, so part 100 becomes .z100. The longest positive int
        // still fits the 16 bytes with the dot, the z and the terminator.
        std::snprintf(suffix, sizeof suffix, ".z%02d", i);
        if (!FileExists(base + suffix)) break;
        parts.push_back(base + suffix);
    }
    if (FileExists(base + ".zip")) parts.push_back(base + ".zip");
    return parts;
}

// The result is keyed by name, so when two entries share a name the later line overwrites the
// earlier one.
std::map<std::string, SetEntry> ReadSetEntries(const std::vector<std::string>& parts) {
    std::map<std::string, SetEntry> entries;
    // An empty list must stop here, since the script takes its last part without checking that
    // there is one.
    if (!HaveTool("python3") || parts.empty()) return entries;
    TempDir dir;
    WriteFile(dir / "read_set.py", kReadSet);
    std::string command = "python3 " + ShellQuote(dir / "read_set.py");
    for (const std::string& part : parts) command += " " + ShellQuote(part);
    const CommandResult r = RunCommand(command);
    // A failed assert or a short read in the script ends Python with a non-zero code. Lines
    // printed before that are dropped, so a half-read set gives an empty map and not a partial
    // one.
    if (r.exitCode != 0) return entries;
    for (const std::string& line : SplitLines(r.out)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Each turn stores the text before the next tab; the push after the loop adds the last
        // field, which has no tab behind it. Five tabs give six fields.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        // A name that holds a tab itself yields more than six fields, and its line is skipped.
        if (f.size() != 6) continue;
        SetEntry& e = entries[f[0]];
        e.disk = static_cast<uint32_t>(std::stoul(f[1]));
        e.offset = std::stoull(f[2]);
        // The script prints its boolean with %d, so true arrives as 1.
        e.headerInPart = f[3] == "1";
        e.flags = static_cast<uint16_t>(std::stoul(f[4]));
        e.rawSha = f[5];
    }
    return entries;
}

// All checks are non-fatal, so a failing 7zz still lets the zip join run and report too.
void ExpectPeersAcceptSet(const std::string& lastPart, const std::string& scratch,
                          const std::map<std::string, std::string>& tree,
                          const std::string& password, bool unzipReadsIt) {
    const std::string set = ShellQuote(lastPart);
    if (HaveTool("7zz")) {
        // 7zz wants the password and the output folder attached to -p and -o without a space;
        // unzip below takes its password as a separate argument after -P.
        const std::string pw = password.empty() ? "" : " -p" + ShellQuote(password);
        EXPECT_EQ(RunCommand("7zz t -bd" + pw + " " + set).exitCode, 0) << "7zz t " << lastPart;
        const std::string out = scratch + "/7zz-x";
        EXPECT_EQ(RunCommand("7zz x -bd -y" + pw + " -o" + ShellQuote(out) + " " + set).exitCode, 0)
            << "7zz x " << lastPart;
        std::map<std::string, std::string> files;
        // Names ending in '/' are folders; they are dropped so that the count can be compared with
        // tree, which lists files.
        for (const auto& [name, bytes] : ReadTree(out))
            if (name.empty() || name.back() != '/') files[name] = bytes;
        // The equal count rules out extra files, and the loop below finds every expected one with
        // its bytes; only both together show that the trees match.
        EXPECT_EQ(files.size(), tree.size()) << "7zz x " << lastPart;
        for (const auto& [name, bytes] : tree)
            EXPECT_TRUE(files.count(name) && files[name] == bytes) << "7zz x: " << name;
    }
    // The joined archive needs two tools, zip to make it and the checker to judge it, so both must
    // be installed.
    const std::string checker = unzipReadsIt ? "unzip" : "7zz";
    if (HaveTool("zip") && HaveTool(checker)) {
        const std::string joined = scratch + "/joined.zip";
        EXPECT_EQ(RunCommand("zip -q -s 0 " + set + " --out " + ShellQuote(joined)).exitCode, 0)
            << "zip -s 0 " << lastPart;
        const std::string check =
            unzipReadsIt ? "unzip -tqq" + (password.empty() ? "" : " -P " + ShellQuote(password))
                         : "7zz t -bd -p" + ShellQuote(password);
        EXPECT_EQ(RunCommand(check + " " + ShellQuote(joined)).exitCode, 0)
            << checker << " of the joined " << lastPart;
    }
}

}  // namespace vexa::test

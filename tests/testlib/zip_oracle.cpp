/*
 * Runs Python programs from temporary script files and turns zipfile's view of an archive into
 * OracleEntry values. The listing script prints one line per entry and PythonInfoList reads the
 * fields back by position, so both must keep the same order. Names and comments travel as hex, so
 * that spaces or line breaks in them cannot split a field or a line. Each script is deleted with
 * its TempDir when the function that wrote it returns.
 */
#include "testlib/zip_oracle.h"

#include <cstdlib>
#include <sstream>

#include "testlib/test_util.h"

namespace vexa::test {

namespace {

// In block 0x7075 a version byte and a four-byte checksum follow the four-byte block header, so
// the name starts at offset 9. For names without the flag, encoding back to CP437 recovers the raw
// bytes, which are then tried as UTF-8; if that fails the CP437 reading stays.
const char* const kInfoListProgram = R"PY(
import sys, zipfile, struct
def name_of(i):
    if i.flag_bits & 0x800:
        return i.filename
    ex = i.extra
    p = 0
    while p + 4 <= len(ex):
        tag, size = struct.unpack('<HH', ex[p:p+4])
        if tag == 0x7075 and size >= 5:
            return ex[p+9:p+4+size].decode('utf-8')
        p += 4 + size
    # A name without the UTF-8 flag is CP437 unless that gives characters Windows-1252
    # lacks; then it is taken as UTF-8 (how the engine reads such names).
    try:
        i.filename.encode('cp1252')
        return i.filename
    except UnicodeEncodeError:
        try:
            return i.filename.encode('cp437').decode('utf-8')
        except UnicodeDecodeError:
            return i.filename
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        y, mo, d, h, mi, s = i.date_time
        print('\t'.join(str(v) for v in (name_of(i).encode('utf-8').hex(), i.file_size, i.compress_size,
              i.CRC, i.compress_type, y, mo, d, h, mi, s, i.flag_bits, i.header_offset, i.comment.hex())))
)PY";

// Turns two digits into one byte, so "4a6f" gives "Jo". An empty string gives an empty one, and a
// single digit left at the end is ignored.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

bool HavePython() {
    return HaveTool("python3");
}

// The program's own output is discarded and only the exit code counts; an uncaught Python
// exception ends with a non-zero code and so gives false.
bool RunPython(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string script = dir / "script.py";
    WriteFile(script, program);
    std::string cmd = "python3 " + ShellQuote(script);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    return RunCommand(cmd + " >/dev/null").exitCode == 0;
}

// An archive without entries gives an empty list as well, so the result alone does not tell it
// from a failed run.
std::vector<OracleEntry> PythonInfoList(const std::string& archive) {
    TempDir dir;
    const std::string script = dir / "infolist.py";
    WriteFile(script, kInfoListProgram);
    const CommandResult r = RunCommand("python3 " + ShellQuote(script) + " " + ShellQuote(archive));
    std::vector<OracleEntry> entries;
    if (r.exitCode != 0) return entries;
    for (const std::string& line : SplitLines(r.out)) {
        if (line.empty()) continue;
        // The comment is the last field because its hex may be empty: that extraction then finds
        // nothing and commentHex stays empty, with all other fields already read.
        std::istringstream in(line);
        std::string nameHex, commentHex;
        OracleEntry e;
        in >> nameHex >> e.size >> e.compressedSize >> e.crc >> e.method >> e.year >> e.month >>
            e.day >> e.hour >> e.minute >> e.second >> e.flags >> e.headerOffset;
        in >> commentHex;
        e.name = Unhex(nameHex);
        e.comment = Unhex(commentHex);
        entries.push_back(e);
    }
    return entries;
}

}  // namespace vexa::test

// Python's zipfile as the oracle of what an archive holds, and Python as a maker of archives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

// One entry as Python's zipfile reports it. Names: UTF-8 when flag bit 11 is set or a
// Unicode-path block is present; else CP437, unless that yields characters outside
// Windows-1252, in which case the bytes are UTF-8 (how the engine reads them).
struct OracleEntry {
    std::string name;  // full name, '/' separated, folders ending in '/'
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    int method = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint16_t flags = 0;
    uint64_t headerOffset = 0;
    std::string comment;  // raw bytes
};

bool HavePython();
// Runs a Python 3 program (source text) with the arguments; true when it exits with 0.
bool RunPython(const std::string& program, const std::vector<std::string>& args = {});
// zipfile's infolist() of the archive, in central directory order; empty on failure.
std::vector<OracleEntry> PythonInfoList(const std::string& archive);

}  // namespace vexa::test

// Shared helpers of the reader tests: a source tree to archive, the comparison of what the
// reader lists with what Python's zipfile reports, and byte surgery on archives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/vexa_unpack.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa::test {

// The reader with its inner operations reachable from tests.
class TestUnpack : public TVexaUnpack {
  public:
    using TVexaUnpack::CheckCancelAndPause;
    using TVexaUnpack::CloseArchive;
    using TVexaUnpack::CurrentDisk;
    using TVexaUnpack::DiskLabelMatches;
    using TVexaUnpack::FZipNameNoExtension;
    using TVexaUnpack::HandleMessage;
    using TVexaUnpack::OpenArchive;
    using TVexaUnpack::SwitchToDisk;
    using TVexaUnpack::theZipFile;
    using TVexaUnpack::ZipIsBad;
};

// A small tree under dir/src: text, random data, nested folders, an empty file and names
// outside ASCII.
void MakeSourceTree(const std::string& root);

// What the reader lists equals what zipfile reports, entry by entry in physical order.
void ExpectMatchesOracle(TVexaUnpack& z, const std::string& archive);

// Little-endian field access on an archive held as bytes.
uint32_t GetLE(const std::string& bytes, size_t at, int width);
void PutLE(std::string& bytes, size_t at, int width, uint64_t value);
// Offset of the end record (last signature), or npos.
size_t FindEndRecord(const std::string& bytes);
// Offsets of every central header signature in the central directory.
std::vector<size_t> CentralHeaderOffsets(const std::string& bytes);

// A Python-made archive of `count` stored entries "f<i>.txt" holding "data <i>".
bool MakePythonArchive(const std::string& path, int count, bool deflate = true);

}  // namespace vexa::test

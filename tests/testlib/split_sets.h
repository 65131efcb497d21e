// Helpers for tests of split sets: the parts of a set, a look at every entry's local header
// and raw data across the parts, and the peers' checks of a whole set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa::test {

// The parts of the standard set base.z01, base.z02 ... base.zip that exist, in order (the
// numbered ones up to the first missing number, then base.zip).
std::vector<std::string> StandardSetParts(const std::string& base);

// One entry of a set as its central directory and its local header tell it.
struct SetEntry {
    uint32_t disk = 0;          // part of the local header (zero-based)
    uint64_t offset = 0;        // of the local header within that part
    bool headerInPart = false;  // signature found and the whole local header inside the part
    uint16_t flags = 0;         // of the local header
    std::string rawSha;         // SHA-256 of the compressed data (which may cross parts)
};

// Every entry of the set (or of a single archive: one part) by name, read by Python from the
// parts' bytes alone; empty when Python is missing or the set cannot be read that way.
std::map<std::string, SetEntry> ReadSetEntries(const std::vector<std::string>& parts);

// 7-Zip tests the set (opened at its last part) and unpacks it byte for byte as tree (relative
// path -> bytes); zip -s 0 joins it into one archive that unzip -t accepts (7-Zip when unzip
// cannot read its entries: AES). Each check runs when its tool is installed; scratch is a
// folder of the test's own. zip -s 0 (3.0) cannot join an entry that crosses more than one
// part boundary, not even in a set zip wrote itself: sets for this check keep every entry
// within two parts.
void ExpectPeersAcceptSet(const std::string& lastPart, const std::string& scratch,
                          const std::map<std::string, std::string>& tree,
                          const std::string& password = "", bool unzipReadsIt = true);

}  // namespace vexa::test

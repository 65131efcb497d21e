// libFuzzer target: cutting an archive into a split set. Any bytes, as an archive, are cut into
// two to five parts (as many as the input's length modulo 4 says, plus 2); when the cut
// succeeds, the writer must name the set by its last part, and a fresh reader must find there
// the same entries as in the single archive, and each one that extracts from the archive with
// the same bytes. The reader holds the password of the encrypted seeds.
#include "engine/vexa_pack.h"
#include "tests/fuzz/fuzz_archive.h"

namespace {

using namespace vexa;

constexpr size_t kMaxInput = 1 << 20;

// Cuts archive into parts of a size that makes `parts` of them, in folder; the name the writer
// then gives the set, empty when the archive is refused.
std::string Cut(const std::string& archive, const std::string& folder, size_t size, int parts) {
    TVexaPack z;
    z.SetDoProcessMessages(false);
    try {
        z.SetZipName(archive);
        z.ReadZip();
        if (z.Count() == 0) return {};
        z.SetDestDir(folder);
        z.MultiZipInfo().SetBlockSize(static_cast<int64_t>(size / parts + 1));
        return z.Split(false) ? z.ZipName() : std::string();
    } catch (const Exception&) {
        return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string out = fuzz::FreshFolder("out");
    const std::string single = out + "/single.zip";
    fuzz::WriteBytes(single, data, size);
    const std::string named = Cut(single, out + "/set", size, 2 + static_cast<int>(size % 4));
    if (named.empty()) return 0;
    // The set's last part takes the archive's name, and the writer names the set by it.
    const std::string last = out + "/set/single.zip";
    if (named != last) fuzz::Fail("the writer names " + named + " after the cut, not " + last);
    const auto whole = fuzz::ReadEntries(single, "secret");
    const auto set = fuzz::ReadEntries(last, "secret");
    if (whole.size() != set.size())
        fuzz::Fail("the set holds " + std::to_string(set.size()) + " entries, the archive " +
                   std::to_string(whole.size()));
    // An entry that extracts from the archive extracts from the set, to the same bytes.
    for (size_t i = 0; i < whole.size(); ++i)
        if (whole[i].Name != set[i].Name || (whole[i].Ok && !(whole[i] == set[i])))
            fuzz::Fail("the set gives another entry: " + whole[i].Name);
    return 0;
}

// TVexaPack: repair. The reader does the recovery (a directory rebuilt from the local headers
// under izAssumeBad); every entry is tested, and the rewrite then copies the entries that pass
// into a new archive with a fresh directory, under another name.
#include <unordered_set>

#include "engine/vexa_pack.h"
#include "support/scope_exit.h"

namespace vexa {

namespace {

constexpr uint8_t kTestedGood = 1;
constexpr uint8_t kTestedBad = 2;
// The longest Deflate stream of nothing (an empty final block) that folder entries carry.
constexpr uint64_t kEmptyDeflateStream = 2;

// A folder has no data; one that declares some is refused by unzip and 7-Zip.
bool FolderHoldsNoData(const TZipHeaderInfo& H) {
    if (H.uncompressed_size() != 0 || H.DataEndUnknown()) return false;
    if (H.compressed_size() == 0) return true;
    return H.compression_method() == METHOD_DEFLATED && !H.Encrypted() &&
           H.compressed_size() <= kEmptyDeflateStream;
}

}  // namespace

std::vector<std::string> TVexaPack::MarkEntriesForRepair() {
    // Not ReadZip: an archive without its end record must raise here, as any rewrite would.
    if (!files) {
        const TScopeExit close([this] { CloseArchive(); });
        OpenArchive();
    }
    std::vector<bool> passed(static_cast<size_t>(Count()), false);
    bool untested = false;
    for (int i = 0; i < Count() && !untested; ++i) untested = Entry(i).FileIsOK() == 0;
    if (untested) {
        // One run for all: a test per entry would walk the whole directory each time. An
        // entry that runs past the archive's end is left out, not the entries after it.
        const auto shortFails = ScopedValue(FShortDataFailsEntry, true);
        const auto handler = OnEndUnZip;
        const auto recording =
            ScopedValue(OnEndUnZip, [&](TVexaUnpack* Sender, int Index, const std::string& Name) {
                if (Index >= 0 && static_cast<size_t>(Index) < passed.size())
                    passed[static_cast<size_t>(Index)] = true;
                if (handler) handler(Sender, Index, Name);
            });
        CheckArchive();
    }
    if (!files) return {};  // the test read the directory again and found none
    for (int i = 0; i < Count(); ++i) {
        TZipHeaderInfo& H = Entry(i);
        const bool folder = H.filename().empty();
        const bool good = folder              ? FolderHoldsNoData(H)
                          : H.FileIsOK() == 0 ? passed[static_cast<size_t>(i)]
                                              : H.FileIsOK() == kTestedGood;
        H.SetFileIsOK(good ? kTestedGood : kTestedBad);
    }
    // Names in archive order, the order the rewrite keeps: the first of a name stays.
    std::unordered_set<std::string> kept;
    std::vector<std::string> leftOut;
    for (int i = 0; i < files->Count(); ++i) {
        TZipHeaderInfo& H = *files->Get(i);
        const std::string name = H.directory() + H.filename();
        // No name, or one holding NUL, has nothing a reader can restore it by.
        if (H.FileIsOK() == kTestedGood &&
            (name.empty() || name.find('\0') != std::string::npos || !kept.insert(name).second))
            H.SetFileIsOK(kTestedBad);
        if (H.FileIsOK() == kTestedBad) leftOut.push_back(name);
    }
    return leftOut;
}

int TVexaPack::FixZip(const std::string& InputFile, const std::string& OutputFile) {
    // This host has no dialog to ask for a missing name: it is a cancelled question.
    if (OutputFile.empty()) return 0;
    if (InputFile.empty()) {
        // Only a damaged archive already read can be repaired without a name.
        if (!files || !ZipIsBad) return 0;
    } else {
        SetZipName(InputFile);
    }
    if (OutputFile == FZipName || SameFile(OutputFile, FZipName))
        throw EVexaPackException("The repaired archive cannot replace the damaged one: \"" +
                                 OutputFile + "\"");
    RefuseChangingASet();
    int result = 0;
    {
        TOperationGuard busy(*this, FOperationMode);
        // An entry goes into the repaired archive only when its data pass the test (entries
        // tested already keep their verdict).
        {
            const auto quiet = ScopedValue(OnTotalPercentDone, TTotalPercentDone());
            MarkEntriesForRepair();
        }
        const auto newName = ScopedValue(SaveNewName, OutputFile);
        const auto listed = ScopedValue(FFilesList, std::vector<std::string>());
        result = BuildArchive();
    }
    SetZipName(OutputFile);
    return result;
}

}  // namespace vexa

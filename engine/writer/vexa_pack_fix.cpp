// TVexaPack: repair. The reader does the recovery (a directory rebuilt from the local headers
// under izAssumeBad, entries tested to memory); the rewrite then copies every entry not known
// to be bad into a new archive with a fresh directory, under another name.
#include "engine/vexa_pack.h"
#include "support/scope_exit.h"

namespace vexa {

int TVexaPack::FixZip(const std::string& InputFile, const std::string& OutputFile) {
    // This host has no dialog to ask for a missing name: it is a cancelled question.
    if (OutputFile.empty()) return 0;
    if (InputFile.empty()) {
        // Only a damaged archive already read (and tested) can be repaired without a name.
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
        const auto newName = ScopedValue(SaveNewName, OutputFile);
        const auto listed = ScopedValue(FFilesList, std::vector<std::string>());
        result = BuildArchive();
    }
    SetZipName(OutputFile);
    return result;
}

}  // namespace vexa

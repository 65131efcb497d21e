// The ZIP job: the folder's files, gathered by this job's own walk, go to one writer that
// stores them relative to the folder. Its only output is the writer's percentage lines (and
// the configuration-file message when that check fails).
#include <memory>
#include <string_view>
#include <vector>

#include "app/console_output.h"
#include "app/tarnel.h"
#include "engine/vexa_pack.h"
#include "platform/platform.h"

namespace vexa {

namespace {

constexpr std::string_view kConfigFileMissing = "playerconfig.xml or slideconfig.xml  not exits!!";

bool HoldsConfigFile(const std::vector<std::string>& list) {
    for (const std::string& path : list) {
        const std::string name = LowerCase(ExtractFileName(path));
        if (name == "playerconfig.xml" || name == "slideconfig.xml") return true;
    }
    return false;
}

}  // namespace

std::string AddTrailingBackslash(const std::string& path) {
    if (path.empty() || path.back() == PathDelim) return path;
    return path + PathDelim;
}

void TMyTarnel::CollectFiles(const std::string& folder, std::vector<std::string>& list,
                             const std::string& mask) {
    const std::string dir = AddTrailingBackslash(folder);
    TSearchRec rec;
    if (FindFirst(dir + mask, faAnyFile, rec) != 0) return;
    do {
        if (rec.Name == "." || rec.Name == "..") continue;
        // The dot alone decides: a name with one is a file, any other a folder.
        if (rec.Name.find('.') != std::string::npos)
            list.push_back(dir + rec.Name);
        else
            CollectFiles(dir + rec.Name, list, "*.*");
    } while (FindNext(rec) == 0);
    FindClose(rec);
}

void TMyTarnel::ZipToFile(const std::string& fromFolder, const std::string& toFile) {
    std::vector<std::string> list;
    auto zipper = std::make_unique<TVexaPack>();
    zipper->OnTotalPercentDone = [this](TVexaUnpack* Sender, int Percent) {
        onProgress(Sender, Percent);
    };
    zipper->SetDoProcessMessages(false);

    CollectFiles(fromFolder, list, "*.*");
    if (FCheckXML && !HoldsConfigFile(list)) {
        TConsoleOutput::StdOut().WriteLine(kConfigFileMissing);
        return;
    }

    zipper->SetZipName(toFile);
    zipper->SetAddDirEntriesOnRecurse(true);
    zipper->FilesList().insert(zipper->FilesList().end(), list.begin(), list.end());
    zipper->SetRootDir(AddTrailingBackslash(fromFolder));
    zipper->SetDoAll(true);
    zipper->SetRelativePaths(true);  // also StorePaths and Recurse
    zipper->SetAddDirEntriesOnRecurse(true);
    zipper->Zip();
}

}  // namespace vexa

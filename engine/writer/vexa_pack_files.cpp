// TVexaPack: turning FilesList into the concrete files and folders of a run, the exclusion
// and no-compression patterns, and the folder a name is stored under.
#include <memory>

#include "engine/vexa_pack.h"
#include "support/dir_search.h"
#include "support/utils.h"
#include "support/wildcard.h"

namespace vexa {

namespace {

// A pattern holding a separator is tested against the whole name, any other against the
// file name alone; both sides are lower-cased.
bool MatchesAnyPattern(const std::vector<std::string>& patterns, const std::string& Name) {
    if (patterns.empty()) return false;
    const std::string lowerName = LowerCase(ExtractFileName(Name));
    const std::string lowerFull = LowerCase(Name);
    for (const std::string& pattern : patterns) {
        const std::string p = LowerCase(pattern);
        const bool whole = p.find(PathDelim) != std::string::npos;
        if (WildcardMatches(p, whole ? lowerFull : lowerName)) return true;
    }
    return false;
}

}  // namespace

bool TVexaPack::InExcludeList(const std::string& Name) const {
    return MatchesAnyPattern(FExcludeList, Name);
}

bool TVexaPack::InNoCompressList(const std::string& Name) const {
    return MatchesAnyPattern(FNoCompressList, Name);
}

std::string TVexaPack::StoredFolderOf(const std::string& FName) const {
    if (!FStorePaths) return {};
    std::string folder = ExtractFilePath(FName);
    if (folder.empty()) return folder;
    if (FRelativePaths) {
        for (const std::string& root : FRelativePathList) {
            if (StartsWithIgnoringAsciiCase(folder, root)) {
                folder.erase(0, root.size());
                break;
            }
        }
    }
    // Without volumes the stored folder is relative: the root's '/' goes (there are no
    // drive parts on this host).
    if (!FStoreVolumes && !folder.empty() && folder.front() == PathDelim) folder.erase(0, 1);
    return folder;
}

std::string TVexaPack::StoredPathOf(const std::string& Name) const {
    // The very derivation the entry header gets, so that update and freshen find the entries
    // this writer stored (a root that is not a prefix of the folder is not cut off).
    return StoredFolderOf(Name);
}

std::string TVexaPack::StoredNameKey(const std::string& Name) const {
    return StoredPathOf(Name) + ExtractFileName(Name);
}

bool TVexaPack::HoldsName(const TSortedZip& List, const TZipHeaderInfo& Key) {
    // The list's order folds ASCII case; names on this host are told apart exactly, so the
    // entries the order takes for equal are compared once more.
    int index = 0;
    List.Search(&Key, index);
    for (; index < List.Count() && List.Compare(List.Get(index), &Key) == 0; ++index) {
        const TZipHeaderInfo& e = *List.Get(index);
        if (e.filename() == Key.filename() && e.directory() == Key.directory()) return true;
    }
    return false;
}

void TVexaPack::ExpandFilesList(int& NumFiles, int64_t& TotalBytes) {
    GatherFiles();
    NumFiles = static_cast<int>(FFilesList.size());
    TotalBytes = TotalUncompressedSize;
}

void TVexaPack::GatherFiles() {
    TotalUncompressedSize = 0;
    TotalBytesDone = 0;
    FilenameSize = 0;
    const bool reserve =
        MultiMode() != mmNone && FMultiZipInfo.SaveZipInfoOnFirstDisk() && FStorePaths;
    const auto countName = [&](const std::string& name) {
        if (reserve) FilenameSize += static_cast<int64_t>(name.size()) - 2;
    };
    const auto skip = [this](TSkipReason reason, const std::string& name) {
        bool retry = false;
        if (OnSkippingFile) OnSkippingFile(this, reason, name, -1, retry);
    };
    const auto noSuchFile = [this](const std::string& name) {
        if (OnNoSuchFile) OnNoSuchFile(this, name);
    };

    // Freshening needs the loaded entries by name; a private view leaves the caller's alone.
    std::unique_ptr<TSortedZip> byName;
    if (FZipAction == zaFreshen) {
        byName = std::make_unique<TSortedZip>(dupAccept, false);
        byName->SetSortMode(ByName);
        if (files) {
            byName->SetCapacity(files->Count());
            for (int i = 0; i < files->Count(); ++i) byName->AddObject(files->Get(i));
        }
    }
    const auto hasEntryFor = [&](const std::string& name) {
        TZipHeaderInfo key;
        key.set_filename(ExtractFileName(name));
        key.set_directory(StoredPathOf(name));
        return HoldsName(*byName, key);
    };

    // First pass: plain names are checked, patterns are put aside.
    std::vector<std::string> input = std::move(FFilesList);
    FFilesList.clear();
    std::vector<std::string> wildList;
    for (const std::string& listed : input) {
        if (EndsWithPathDelim(listed)) {
            countName(listed);
            FFilesList.push_back(listed);
            continue;
        }
        if (IsWildcard(listed)) {
            wildList.push_back(listed);
            continue;
        }
        const std::string name = ExtractFilePath(listed).empty() ? FRootDir + listed : listed;
        if (InExcludeList(name)) {
            skip(srExcludeList, name);
            continue;
        }
        TSearchRec rec;
        const int found = FindFirst(name, FSearchAttribute, rec);
        FindClose(rec);
        if (found != 0) {
            noSuchFile(name);
            continue;
        }
        // Nor does a listed name put the archive into itself (a folder packed into an
        // archive inside it lists the archive on the next run).
        if (!ArchiveIsStream && SameFile(name, FZipName)) continue;
        if (FSkipIfArchiveBitNotSet && (rec.Attr & faArchive) == 0) {
            skip(srArchiveBitNotSet, name);
            continue;
        }
        if (byName && !hasEntryFor(name)) {
            skip(srNoFileToFreshen, name);
            continue;
        }
        TotalUncompressedSize += rec.Size;
        countName(name);
        FFilesList.push_back(name);
    }

    // Second pass: the patterns, expanded in the order they were listed.
    for (std::string pattern : wildList) {
        bool recurse = FRecurse;
        if (pattern.front() == '|' || pattern.front() == '>') {
            recurse = pattern.front() == '>';
            pattern.erase(0, 1);
        }
        std::string folder = ExtractFilePath(pattern);
        if (folder.empty()) folder = FRootDir;
        if (!IsWildcard(folder) && !DirectoryExists(folder)) {
            noSuchFile(pattern);
            continue;
        }
        std::string filePattern = ExtractFileName(pattern);
        if (filePattern == "*.*") filePattern = "*";
        TDirSearch search(folder, filePattern, recurse, FSearchAttribute);
        TSearchRec rec;
        for (std::string found = search.NextFile(rec); !found.empty();
             found = search.NextFile(rec)) {
            if (OnRecursingFile) OnRecursingFile(this, found);
            if (EndsWithPathDelim(found)) {
                if (FAddDirEntries) {
                    countName(found);
                    FFilesList.push_back(found);
                }
                continue;
            }
            if (InExcludeList(found)) {
                skip(srExcludeList, found);
                continue;
            }
            CheckCancelAndPause();
            // The archive being written never goes into itself.
            if (!ArchiveIsStream && SameFile(found, FZipName)) continue;
            if (FSkipIfArchiveBitNotSet && (rec.Attr & faArchive) == 0) {
                skip(srArchiveBitNotSet, found);
                continue;
            }
            if (byName && !hasEntryFor(found)) {
                skip(srNoFileToFreshen, found);
                continue;
            }
            TotalUncompressedSize += rec.Size;
            countName(found);
            FFilesList.push_back(found);
        }
    }

    if (FilenameSize > 0 && !FFilesList.empty())
        FilenameSize /= static_cast<int64_t>(FFilesList.size());
}

}  // namespace vexa

// TVexaPack: turning FilesList into the concrete files and folders of a run, the exclusion
// and no-compression patterns, and the folder a name is stored under.
#include <memory>

#include "engine/vexa_pack.h"
#include "support/dir_search.h"
#include "support/owned_temp_file.h"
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
    if (FRelativePaths) StripRelativePath(folder);
    // Without volumes the stored folder is relative: the root's '/' goes (there are no
    // drive parts on this host).
    if (!FStoreVolumes && !folder.empty() && folder.front() == PathDelim) folder.erase(0, 1);
    return folder;
}

std::string TVexaPack::StoredNameKey(const std::string& Name) const {
    return StoredFolderOf(Name) + ExtractFileName(Name);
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
    GatherFiles(FileFactsOf(FZipName));
    NumFiles = static_cast<int>(FFilesList.size());
    TotalBytes = TotalUncompressedSize;
}

void TVexaPack::ReportSkipped(TSkipReason Reason, const std::string& Name) {
    bool retry = false;
    if (OnSkippingFile) OnSkippingFile(this, Reason, Name, -1, retry);
}

// The one filter every found file passes (after the exclusion patterns), listed by name or
// met by a pattern. The walk's record answers everything but the archive's identity, which
// is asked only of a file as long as the archive.
bool TVexaPack::AdmitFile(const std::string& Name, const TSearchRec& Rec, const TFileFacts& Archive,
                          const TSortedZip* Freshening) {
    // The archive being written never goes into itself (a folder packed into an archive
    // inside it lists the archive on the next run).
    if (!ArchiveIsStream && Archive.Kind != TNameKind::Missing && Rec.Size == Archive.Size) {
        TFileId id;
        if (FileIdOf(Name, id) && id == Archive.Id) return false;
    }
    // Nor does the lock file that the run holds beside it (nor another run's).
    if (Rec.Size == 0 && IsTargetLockName(ExtractFileName(Name))) return false;
    if (FSkipIfArchiveBitNotSet && (Rec.Attr & faArchive) == 0) {
        ReportSkipped(srArchiveBitNotSet, Name);
        return false;
    }
    if (Freshening != nullptr) {
        TZipHeaderInfo key;
        key.set_filename(ExtractFileName(Name));
        key.set_directory(StoredFolderOf(Name));
        if (!HoldsName(*Freshening, key)) {
            ReportSkipped(srNoFileToFreshen, Name);
            return false;
        }
    }
    return true;
}

// A pattern's matches, in the order the walk meets them.
void TVexaPack::ExpandPattern(std::string Pattern, const TFileFacts& Archive,
                              const TSortedZip* Freshening, std::vector<TSearchRec>& Found) {
    bool recurse = FRecurse;
    if (Pattern.front() == '|' || Pattern.front() == '>') {
        recurse = Pattern.front() == '>';
        Pattern.erase(0, 1);
    }
    std::string folder = ExtractFilePath(Pattern);
    if (folder.empty()) folder = FRootDir;
    if (!IsWildcard(folder) && !DirectoryExists(folder)) {
        if (OnNoSuchFile) OnNoSuchFile(this, Pattern);
        return;
    }
    std::string filePattern = ExtractFileName(Pattern);
    if (filePattern == "*.*") filePattern = "*";
    TDirSearch search(folder, filePattern, recurse, FSearchAttribute);
    TSearchRec rec;
    for (std::string found = search.NextFile(rec); !found.empty(); found = search.NextFile(rec)) {
        if (OnRecursingFile) OnRecursingFile(this, found);
        if (EndsWithPathDelim(found)) {
            if (FAddDirEntries) {
                FFilesList.push_back(found);
                Found.emplace_back();
            }
            continue;
        }
        if (InExcludeList(found)) {
            ReportSkipped(srExcludeList, found);
            continue;
        }
        CheckCancelAndPause();
        if (!AdmitFile(found, rec, Archive, Freshening)) continue;
        TotalUncompressedSize += rec.Size;
        FFilesList.push_back(found);
        Found.push_back(rec);
        Found.back().FindHandle.reset();
    }
}

std::vector<TSearchRec> TVexaPack::GatherFiles(const TFileFacts& Archive) {
    TotalUncompressedSize = 0;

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

    // Folders and plain names in list order, then the patterns' matches in list order.
    std::vector<std::string> input = std::move(FFilesList);
    FFilesList.clear();
    std::vector<TSearchRec> found;
    std::vector<std::string> patterns;
    for (const std::string& listed : input) {
        if (EndsWithPathDelim(listed)) {
            FFilesList.push_back(listed);
            found.emplace_back();
            continue;
        }
        if (IsWildcard(listed)) {
            patterns.push_back(listed);
            continue;
        }
        const std::string name = ExtractFilePath(listed).empty() ? FRootDir + listed : listed;
        if (InExcludeList(name)) {
            ReportSkipped(srExcludeList, name);
            continue;
        }
        TSearchRec rec;
        const bool link = FStoreSymLinks && SymLinkSearchRec(name, rec);
        const int result = link ? 0 : FindFirst(name, FSearchAttribute, rec);
        FindClose(rec);
        if (result != 0) {
            if (OnNoSuchFile) OnNoSuchFile(this, name);
            continue;
        }
        if (!AdmitFile(name, rec, Archive, byName.get())) continue;
        TotalUncompressedSize += rec.Size;
        FFilesList.push_back(name);
        found.push_back(rec);
    }
    for (const std::string& pattern : patterns)
        ExpandPattern(pattern, Archive, byName.get(), found);
    return found;
}

}  // namespace vexa

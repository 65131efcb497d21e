/*
 * Walks a folder tree as a pull-style iterator: the stack of open searches holds the path from the
 * start folder down to the current one, and NextFile resumes from it on each call. A parent's
 * search stays on the entry of the subfolder being walked, and LeaveLevel moves it on once that
 * subfolder is finished. With a wildcard start path the topmost levels only choose folders, and
 * files are matched below them. Opening a level consults the set of visited folders, so links
 * cannot make the walk loop.
 */
#include "support/dir_search.h"

#include "support/utils.h"
#include "support/wildcard.h"

namespace vexa {

namespace {

// An empty path stays empty, since adding a delimiter would turn the current folder into the root.
std::string WithTrailingDelim(const std::string& path) {
    if (path.empty() || path.back() == PathDelim) return path;
    return path + PathDelim;
}

bool IsDotOrDotDot(const std::string& name) {
    return name == "." || name == "..";
}

bool IsSubfolder(const TSearchRec& rec) {
    return (rec.Attr & faDirectory) != 0 && !IsDotOrDotDot(rec.Name);
}

}  // namespace

// ---- TSearchData

TSearchData::TSearchData(const std::string& Path, const std::string& MatchPattern, int SearchAttr)
    : FDirectory(WithTrailingDelim(Path)), FPattern(MatchPattern) {
    // Asks for all names rather than FPattern, because subfolders must be seen even when their
    // names do not match.
    FSearchResult = FindFirst(FDirectory + "*.*", SearchAttr, FSearchRec);
    FNoFiles = FSearchResult != 0;
}

TSearchData::~TSearchData() {
    // Tests the outcome of the first call, as FSearchResult is also non-zero after a search that
    // opened and ran to its end.
    if (!FNoFiles) FindClose(FSearchRec);
}

void TSearchData::Next() {
    if (FSearchResult == 0) FSearchResult = FindNext(FSearchRec);
}

// ---- TWalkedFolders

bool TWalkedFolders::FirstVisit(const std::string& Folder) {
    TFileId id;
    if (!FileIdOf(Folder.empty() ? std::string(".") : Folder, id)) return true;
    return FSeen.emplace(id.Device, id.Inode).second;
}

// ---- TDirSearch

TDirSearch::TDirSearch(const std::string& StartingDir, const std::string& Pattern, bool RecurseDirs,
                       int SearchAttr)
    : FPattern(Pattern), FRecurse(RecurseDirs), FSearchAttr(SearchAttr) {
    std::string dir = WithTrailingDelim(StartingDir);
    if (IsWildcard(dir)) {
        SplitWildcardPath(dir, dir);
        FWildDirID = 0;
    }
    FCurrentLevel = 0;
    // Records the start folder too, so that a link back to it from below is not entered.
    FWalked.FirstVisit(dir);
    FDirStack[0] = std::make_unique<TSearchData>(
        dir, FNumWildDirs > 0 ? FWildDirStack[0] : FPattern, FSearchAttr);
}

TDirSearch::~TDirSearch() = default;

void TDirSearch::SplitWildcardPath(const std::string& Dir, std::string& StartDir) {
    size_t firstWild = 0;
    while (firstWild < Dir.size() && !CharInSet(Dir[firstWild], "*?<>|")) ++firstWild;
    const size_t lastDelim = Dir.rfind(PathDelim, firstWild);
    const size_t restStart = lastDelim == std::string::npos ? 0 : lastDelim + 1;
    std::string rest = Dir.substr(restStart);
    StartDir = Dir.substr(0, restStart);
    size_t from = 0;
    for (size_t at = rest.find(PathDelim); at != std::string::npos;
         at = rest.find(PathDelim, from)) {
        // Skips the empty names that doubled delimiters produce.
        if (at > from) FWildDirStack.push_back(rest.substr(from, at - from));
        from = at + 1;
    }
    FNumWildDirs = static_cast<int>(FWildDirStack.size());
}

bool TDirSearch::OpenLevel(const std::string& Folder) {
    // Full, the folder is not entered now; it may still be entered from a shallower path.
    if (!CanOpenLevel() || !FWalked.FirstVisit(Folder)) return false;
    const bool wild = FWildDirID >= 0 && FCurrentLevel + 1 < FNumWildDirs;
    const std::string& pattern =
        wild ? FWildDirStack[static_cast<size_t>(FWildDirID + 1)] : FPattern;
    ++FCurrentLevel;
    FDirStack[static_cast<size_t>(FCurrentLevel)] =
        std::make_unique<TSearchData>(Folder, pattern, FSearchAttr);
    return true;
}

bool TDirSearch::LeaveLevel() {
    // At the start folder this leaves an empty slot, by which later NextFile calls know that the
    // walk has ended.
    FDirStack[static_cast<size_t>(FCurrentLevel)].reset();
    if (FCurrentLevel == 0) return false;
    --FCurrentLevel;
    // Tested after the level has dropped, mirroring the increment in NextFile. With two patterns,
    // going from level 2 to 1 restores index 1, while going from 3 to 2 changes nothing.
    if (IsWildDirLevel()) --FWildDirID;
    // Past the folder just finished.
    Current().Next();
    return true;
}

std::string TDirSearch::NextFile(TSearchRec& SR) {
    for (;;) {
        if (!FDirStack[static_cast<size_t>(FCurrentLevel)]) return {};  // the walk is over
        TSearchData& level = Current();
        // A folder that could not be opened ends here as well, just like an exhausted one.
        if (level.SearchResult() != 0) {
            if (!LeaveLevel()) return {};
            continue;
        }
        const TSearchRec& rec = level.SearchRec();

        if (IsWildDirLevel()) {
            if (IsSubfolder(rec) &&
                WildcardMatches(FWildDirStack[static_cast<size_t>(FWildDirID)], rec.Name) &&
                OpenLevel(level.Directory() + rec.Name)) {
                ++FWildDirID;
                continue;  // the matched folder itself is not a result
            }
            level.Next();
            continue;
        }

        if ((rec.Attr & faDirectory) != 0) {
            if (FRecurse && !IsDotOrDotDot(rec.Name)) {
                const std::string folder = level.Directory() + rec.Name;
                // Returns without advancing this level, so the next call begins inside the folder.
                if (OpenLevel(folder)) return folder + PathDelim;
            }
            level.Next();
            continue;
        }

        // A name without an extension gets a dot for the test, so that "*.*" takes it.
        const bool addedDot = ExtractFileExt(rec.Name).empty();
        if (WildcardMatches(FPattern, addedDot ? rec.Name + '.' : rec.Name)) {
            // Path and record are both copied before Next, which reuses the record that rec refers
            // to.
            std::string path = level.Directory() + rec.Name;
            SR = rec;
            SR.FindHandle.reset();  // a copy of the record, not of the enumeration
            level.Next();
            return path;
        }
        level.Next();
    }
}

}  // namespace vexa

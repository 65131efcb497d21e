// A folder walker that hands out, one call at a time, the files matching a wildcard pattern,
// optionally descending into subfolders and optionally starting from a path whose folder
// names are themselves wildcards ("/data/a*/b?/" visits every b? inside every a* of /data).
#pragma once

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vexa {

// One folder level being enumerated: every entry of Directory that the attribute filter
// lets through, in the order the file system delivers them.
class TSearchData {
  public:
    // Path gets a trailing '/' when it lacks one (an empty path means the current folder).
    TSearchData(const std::string& Path, const std::string& MatchPattern, int SearchAttr);
    ~TSearchData();
    TSearchData(const TSearchData&) = delete;
    TSearchData& operator=(const TSearchData&) = delete;

    // Advances while SearchResult is 0; once non-zero it stays.
    void Next();

    const std::string& Directory() const { return FDirectory; }
    const std::string& Pattern() const { return FPattern; }  // kept; the walker matches itself
    int SearchResult() const { return FSearchResult; }       // 0 while SearchRec is current
    const TSearchRec& SearchRec() const { return FSearchRec; }
    bool NoFiles() const { return FNoFiles; }  // the first call failed: nothing to close

  private:
    std::string FDirectory;
    std::string FPattern;
    int FSearchResult = 0;
    TSearchRec FSearchRec;
    bool FNoFiles = false;
};

// The folders a walk has entered, told apart by device and inode. Links are followed, so one
// folder may be met under several paths: a link back up the tree or to itself would make the
// walk endless, and each further link to a folder would repeat it. A walk enters each folder
// once, under the first path that reaches it.
class TWalkedFolders {
  public:
    // True the first time, remembering the folder; false once it has been entered. A folder
    // whose identity cannot be read counts as new (there is nothing to walk in it anyway).
    bool FirstVisit(const std::string& Folder);

  private:
    std::set<std::pair<uint64_t, uint64_t>> FSeen;  // device, inode
};

class TDirSearch {
  public:
    // The start folder and at most 20 levels below it (subfolders or wildcard folders);
    // deeper subfolders are neither returned nor entered.
    static constexpr int MaxLevels = 21;

    // A StartingDir holding a wildcard must have a '/' before its first wildcard character.
    TDirSearch(const std::string& StartingDir, const std::string& Pattern, bool RecurseDirs,
               int SearchAttr);
    ~TDirSearch();
    TDirSearch(const TDirSearch&) = delete;
    TDirSearch& operator=(const TDirSearch&) = delete;

    // The full path of the next match, "" when the walk is over. A file's record is copied
    // into SR; a subfolder met while recursing is returned with a trailing '/' (before its
    // contents) and leaves SR alone. A folder already walked (TWalkedFolders) is neither
    // returned nor entered again.
    std::string NextFile(TSearchRec& SR);

    bool Recurse() const { return FRecurse; }
    void SetRecurse(bool Value) { FRecurse = Value; }

  private:
    void SplitWildcardPath(const std::string& Dir, std::string& StartDir);
    bool IsWildDirLevel() const { return FCurrentLevel < FNumWildDirs; }
    // Opens the level below the current one on Folder; false when the walker is full.
    bool OpenLevel(const std::string& Folder);
    bool CanOpenLevel() const { return FCurrentLevel + 1 < MaxLevels; }
    // Closes the finished current level; false when it was the start folder.
    bool LeaveLevel();
    TSearchData& Current() const { return *FDirStack[static_cast<size_t>(FCurrentLevel)]; }

    std::array<std::unique_ptr<TSearchData>, MaxLevels> FDirStack;
    int FCurrentLevel = 0;
    std::string FPattern;
    bool FRecurse = false;
    std::vector<std::string> FWildDirStack;  // wildcard folder patterns, outermost first
    int FNumWildDirs = 0;
    int FWildDirID = -1;  // pattern of the current level; -1 when there are none
    int FSearchAttr = 0;
    TWalkedFolders FWalked;
};

}  // namespace vexa

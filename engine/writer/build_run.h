// The data of one packing run (TPacking): what it writes to, the new archive's entry lists
// and end record, what it found and matched.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/codec/encoders.h"
#include "engine/vexa_pack.h"
#include "engine/writer/pack_ahead.h"
#include "engine/writer/part_stream.h"
#include "platform/platform.h"
#include "support/owned_temp_file.h"
#include "support/worker_pool.h"

namespace vexa {

struct TBuildRun {
    TBuildRun() = default;
    TBuildRun(const TBuildRun&) = delete;
    TBuildRun& operator=(const TBuildRun&) = delete;

    // The walk's record of the name FilesList holds at Index; null for a folder, a source
    // run's name, or a name the walk did not see.
    const TSearchRec* FoundAt(int Index) const {
        const auto i = static_cast<size_t>(Index);
        return i < Found.size() && !Found[i].Name.empty() ? &Found[i] : nullptr;
    }

    // Held from before the old archive is read until the new one has taken its name; made
    // first, so it goes last.
    std::unique_ptr<TTargetLock> Lock;
    // The file the new archive replaces or becomes: the archive's name (or the new name of a
    // repair or a self-extracting copy), links resolved.
    std::string Target;
    // The archive's name as the run found it, looked at once.
    TFileFacts Archive;
    // The walk's record of each name of FilesList (empty for folders and source runs).
    std::vector<TSearchRec> Found;

    // ---- the output
    bool UsingTempFile = false;  // an old archive exists: the new one replaces it at the end
    TStream* Out = nullptr;      // Output, or the caller's archive stream
    std::unique_ptr<TStream> Output;
    std::unique_ptr<TOwnedTempFile> TempArchive;  // TempName while the run owns it
    std::string TempName;
    int64_t PartBytes = 0;  // bytes of entry data written to the current part

    // ---- a multi-part run
    std::unique_ptr<TPartStream> Parts;  // Out, when set
    std::string PartBase;                // split parts are named from it
    // An entry's data wait in the spill file until its final local header is written, so
    // that the header never crosses a part while the data may.
    std::unique_ptr<TOwnedTempFile> SpillFile;
    std::unique_ptr<TStream> Spill;

    // ---- the new archive
    std::unique_ptr<TSortedZip> ByName;   // the new entries by name; not owning
    std::unique_ptr<TSortedZip> InOrder;  // the new entries in archive order; owning
    std::unique_ptr<TEndCentral> EndRecord;
    TDeflateScratch Deflating;  // kept for the entries of the run
    // ---- work on other threads (none when the run has one thread)
    std::unique_ptr<TWorkerPool> Workers;
    std::unique_ptr<TPackAhead> Ahead;     // the listed files read and deflated ahead
    std::unique_ptr<TReadAhead> ComingUp;  // what Ahead made for the file packed next
    int ZippedCount = 0;                   // entries added, replaced or deleted
    std::vector<std::string> DisposeList;  // sources to delete once the run has succeeded

    // ---- listed names meeting the old entries
    std::vector<bool> NameTaken;  // names of FilesList already dealt with
    // Stored-name keys of FilesList and, per key, the list positions still to match.
    std::vector<std::string> NameKeys;
    std::unordered_map<std::string, std::vector<int>> NamesByKey;
};

}  // namespace vexa

// The state of one extraction run: the decoders' state (engine/codec/decode_run.h) and what
// the per-entry extraction keeps around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/codec/decode_run.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/spanned_archive.h"
#include "platform/platform.h"

namespace vexa {

class TDecodeAhead;
class TFileFinisher;
struct TMemoryBlock;

// Held by the run's TExtraction (extraction.h): the decoders' state, and the run around them.
struct TUnZipRun : TDecodeRun {
    using TDecodeRun::TDecodeRun;

    int32_t FilesDone = 0;
    int32_t FilesLeft = 0;
    bool RetryEntry = false;
    bool SkipRetry = false;
    // Per position of the reader's entry view: the entry's local header and data overlap
    // another entry's (worked out once per run, before any entry is extracted).
    std::vector<bool> OverlappingEntries;
    std::optional<TSpannedArchive> Archive;  // over the component's archive, set for the run
    bool Selected = false;                   // the selected entries, not those the file list names
    // The target of every entry: the caller's stream, memory, or else files below DestDir.
    TStream* ToStream = nullptr;
    int64_t StreamNextEntryAt = 0;  // where the next entry goes in the caller's stream
    TMemoryBlock* ToMemory = nullptr;
    int64_t TotalBytes = 0;  // declared sizes of the chosen entries, for progress
    int64_t BytesDone = 0;
    // Folder modes applied at the end of the run: (folder below DestDir, permission bits).
    // Folder entries' times and modes, set once everything inside is written (as unzip does
    // for times): a read-only folder must still receive its files, and making them would
    // move the folder's time.
    struct TPendingFolder {
        std::string Folder;
        TFileTime Time;
        std::optional<uint32_t> Mode;
    };
    std::vector<TPendingFolder> PendingFolders;
    std::optional<TFileId> ArchiveId;   // the archive file of the run, never a target
    TFolderCache Folders;               // the folder of the last file extracted, kept open
    TDecodeAhead* Ahead = nullptr;      // entries decoded ahead on workers, when there are any
    TFileFinisher* Finisher = nullptr;  // finishes extracted files off the caller's thread
};

}  // namespace vexa

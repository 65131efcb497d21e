// TSortedZip: the entry headers of an archive, kept in one of eight orders. The reader keeps
// its directory in an owning list in physical order (ByNone, dupError: two headers naming the
// same part and offset are refused, which reveals a damaged directory) and its differently
// sorted view in a second, non-owning list (dupAccept).
#pragma once

#include <cstdint>

#include "engine/format/zip_header_info.h"
#include "platform/platform.h"
#include "support/sorted_object_list.h"

namespace vexa {

enum TZipSortMode : uint8_t {
    ByName = 0,            // folder + file name, ignoring ASCII case
    ByFileName = 1,        // file name only, ignoring ASCII case
    ByDirectoryName = 2,   // folder only, ignoring ASCII case
    ByDate = 3,            // newest first
    ByCompressedSize = 4,  // largest first
    ByUnCompressedSize = 5,
    ByRate = 6,  // poorest compression (largest compressed percentage) first
    ByNone = 7   // physical order: part number, then local header offset
};

class TSortedZip : public TSortedObjectList<TZipHeaderInfo> {
  public:
    explicit TSortedZip(TDuplicates withDuplicates, bool destroyObjects = true,
                        int initialCapacity = 0)
        : TSortedObjectList(withDuplicates, destroyObjects, initialCapacity) {}

    // Changing the mode does not re-sort what the list holds: build a new list for that.
    TZipSortMode SortMode() const noexcept { return FSortMode; }
    void SetSortMode(TZipSortMode value) noexcept { FSortMode = value; }
    // The archive's date, kept for the reader; the list itself does not use it.
    TDateTime filesdate() const noexcept { return FFilesDate; }
    void set_filesdate(TDateTime value) noexcept { FFilesDate = value; }
    // True once an added entry carries a Zip64 record.
    bool isZip64() const noexcept { return FIsZip64; }

    // The order of the current mode: negative when key1 goes first. ByDate and the size modes
    // never answer 0, so such lists take every entry, a new one after those it ties with.
    int Compare(const TZipHeaderInfo* key1, const TZipHeaderInfo* key2) const override;

  protected:
    bool InsertItem(int& index, TZipHeaderInfo* item) override;

  private:
    TZipSortMode FSortMode = ByNone;
    TDateTime FFilesDate = 0;
    bool FIsZip64 = false;
};

}  // namespace vexa

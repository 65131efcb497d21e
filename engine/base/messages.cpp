/*
 * Looks up the engine's texts by number in a table that the first call builds and that lives until
 * the program ends. Callers get a reference into the table, or to one shared empty string, so a
 * lookup copies no text.
 */
#include "engine/base/messages.h"

#include <map>

#include "support/stream.h"

namespace vexa {

const std::string& LoadStr(int id) {
    // The texts come back raw: the %d in INDEX_OUT_OF_RANGE is left for the caller to fill, and
    // the spaces at the ends of pieces such as INSERT_DISK must stay, as callers join text there.
    static const std::map<int, std::string> table = {
        {OPEN_ZIP_TITLE, "Open a Zip File"},
        {OPEN_ZIP_FILTER,
         "Zip Files (*.ZIP)|*.zip|SFX Files (*.EXE)|*.exe|Jar Files (*.JAR)|*.jar|All Files "
         "(*.*)|*.*"},
        {CANCELED_DEST_DIR, "User canceled Set Desination Directory"},
        {INDEX_OUT_OF_RANGE, "Index %d is out of range"},
        {USER_ABORTED, "User Aborted Operation"},
        {INCOMPLETE_ZIP, "Incomplete Zip File"},
        {INVALID_ZIP, "Not a valid zip file!"},
        {INSERT_DISK, "Please insert disk "},
        {OF_MULTI_DISK_SET, " of the multi-disk set."},
        {CANCELED_ZIP_NAME, "User canceled setting zip file name."},
        {CANCELED_ZIP, "User canceled Zip operation"},
        {FIXED_FILE_TITLE, "Select a new name for the fixed file."},
        {ZIP_FILES_FILTER, "Zip Files (*.ZIP)"},
        {SEEK_ERROR, kSeekErrorText},
        {INVALID_SEEK_ORIGIN, kInvalidSeekOriginText},
        {PUTBACK_OVERFLOW, kPutbackOverflowText},
        {INFLATE_OUT_OF_MEMORY, "*** inflate out of memory ***"},
        {PREMATURE_EOF, "Premature end of file reached"},
        {REPLACE_EXISTING, "Replace existing file "},
        {FILE_EXISTS_ALERT, "File Exists Alert"},
        {UNKNOWN_METHOD, "Unknown Compression Method"},
        {ZIP_ERROR, "Zip Error"},
        {LARGER_THAN_UNCOMPRESSED, "File is larger than uncompressed size!"},
        {COULD_NOT_COPY, "Could not copy from "},
        {ERROR_CAPTION, "Error"},
        {NOT_ENOUGH_ROOM, "Not enough room to write archive"},
        {CANT_WRITE_UCF, "Cant write uncompressed file"},
        // The short-read message has no text of its own in the table; the writer builds it.
        {SHORT_READ, ""},
    };
    // Static because a reference to it is returned.
    static const std::string empty;
    // An unknown number such as 180 gives the same empty text as SHORT_READ, so an empty result
    // does not tell the two apart.
    const auto it = table.find(id);
    return it == table.end() ? empty : it->second;
}

}  // namespace vexa

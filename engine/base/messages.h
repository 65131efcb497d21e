// The engine's fixed texts, kept by number in one table so that they can be translated. The few
// that the streams below the engine raise themselves are theirs (support/stream.h); the table
// refers to them.
#pragma once

#include <string>

namespace vexa {

// The message numbers; unscoped, so that they pass as the ints LoadStr and the message
// handlers take.
enum TMessageId : int {
    OPEN_ZIP_TITLE = 176,
    OPEN_ZIP_FILTER = 177,
    CANCELED_DEST_DIR = 178,
    INDEX_OUT_OF_RANGE = 179,
    USER_ABORTED = 181,
    INCOMPLETE_ZIP = 182,
    INVALID_ZIP = 183,
    INSERT_DISK = 184,
    OF_MULTI_DISK_SET = 185,
    CANCELED_ZIP_NAME = 186,
    CANCELED_ZIP = 187,
    FIXED_FILE_TITLE = 188,
    ZIP_FILES_FILTER = 189,
    SEEK_ERROR = 190,
    INVALID_SEEK_ORIGIN = 191,
    PUTBACK_OVERFLOW = 192,
    INFLATE_OUT_OF_MEMORY = 193,
    PREMATURE_EOF = 194,
    REPLACE_EXISTING = 195,
    FILE_EXISTS_ALERT = 196,
    UNKNOWN_METHOD = 197,
    ZIP_ERROR = 198,
    LARGER_THAN_UNCOMPRESSED = 199,
    COULD_NOT_COPY = 202,
    ERROR_CAPTION = 203,
    NOT_ENOUGH_ROOM = 204,
    CANT_WRITE_UCF = 207,
    SHORT_READ = 208,
};

// The text of a message number; "" for a number the table does not hold.
const std::string& LoadStr(int id);

}  // namespace vexa

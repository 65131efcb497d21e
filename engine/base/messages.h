// The engine's fixed texts, kept by number in one table so that they can be translated. The few
// that the streams below the engine raise themselves are theirs (support/stream.h); the table
// refers to them.
#pragma once

#include <string>

namespace vexa {

inline constexpr int OPEN_ZIP_TITLE = 176;
inline constexpr int OPEN_ZIP_FILTER = 177;
inline constexpr int CANCELED_DEST_DIR = 178;
inline constexpr int INDEX_OUT_OF_RANGE = 179;
inline constexpr int USER_ABORTED = 181;
inline constexpr int INCOMPLETE_ZIP = 182;
inline constexpr int INVALID_ZIP = 183;
inline constexpr int INSERT_DISK = 184;
inline constexpr int OF_MULTI_DISK_SET = 185;
inline constexpr int CANCELED_ZIP_NAME = 186;
inline constexpr int CANCELED_ZIP = 187;
inline constexpr int FIXED_FILE_TITLE = 188;
inline constexpr int ZIP_FILES_FILTER = 189;
inline constexpr int SEEK_ERROR = 190;
inline constexpr int INVALID_SEEK_ORIGIN = 191;
inline constexpr int PUTBACK_OVERFLOW = 192;
inline constexpr int INFLATE_OUT_OF_MEMORY = 193;
inline constexpr int PREMATURE_EOF = 194;
inline constexpr int REPLACE_EXISTING = 195;
inline constexpr int FILE_EXISTS_ALERT = 196;
inline constexpr int UNKNOWN_METHOD = 197;
inline constexpr int ZIP_ERROR = 198;
inline constexpr int LARGER_THAN_UNCOMPRESSED = 199;
inline constexpr int COULD_NOT_COPY = 202;
inline constexpr int ERROR_CAPTION = 203;
inline constexpr int NOT_ENOUGH_ROOM = 204;
inline constexpr int CANT_WRITE_UCF = 207;
inline constexpr int SHORT_READ = 208;

// The text of a message number; "" for a number the table does not hold.
const std::string& LoadStr(int id);

}  // namespace vexa

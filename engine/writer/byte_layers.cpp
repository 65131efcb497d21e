/*
 * Writes packed bytes to the archive, counting them before the callback runs; a short write throws
 * uncounted.
 */
#include "engine/writer/byte_layers.h"

#include "engine/messages.h"
#include "engine/vexa_exceptions.h"

namespace vexa {

void TArchiveSink::Write(uint8_t* buffer, int64_t count) {
    if (FArchive.Write(buffer, count) < count) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
    FPartBytes += count;
    if (FAfterWrite) FAfterWrite();
}

}  // namespace vexa

#include "engine/writer/byte_layers.h"

#include "engine/messages.h"
#include "engine/vexa_exceptions.h"

namespace vexa {

bool TArchiveSink::MakeRoom(int64_t needed) {
    if (!MultiPart() || needed < FRoomLeft()) return false;
    FNextPart();
    return true;
}

void TArchiveSink::Write(uint8_t* buffer, int64_t count) {
    MakeRoom(count);
    if (FArchive.Write(buffer, count) < count) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
    FPartBytes += count;
    if (FAfterWrite) FAfterWrite();
}

}  // namespace vexa

#include "engine/writer/byte_layers.h"

#include "engine/messages.h"
#include "engine/vexa_exceptions.h"
#include "support/crc32.h"

namespace vexa {

int64_t TProgressLayer::Read(uint8_t* buffer, int64_t count) {
    const int64_t n = FBelow.Read(buffer, count);
    if (n <= 0) return 0;
    if (FOnBytes) FOnBytes(n);
    return n;
}

TCrcCounter::TCrcCounter(TByteSource& below) : FBelow(below), FCrc(CrcSeed) {}

int64_t TCrcCounter::Read(uint8_t* buffer, int64_t count) {
    const int64_t n = FBelow.Read(buffer, count);
    if (n <= 0) return 0;
    FCrc = CrcUpdate(FCrc, buffer, static_cast<size_t>(n));
    FCount += n;
    return n;
}

uint32_t TCrcCounter::Crc() const {
    return ~FCrc;
}

void TCipherLayer::Write(uint8_t* buffer, int64_t count) {
    if (FCipher) FCipher(buffer, count);
    FSink->Write(buffer, count);
}

int64_t TCipherLayer::Read(uint8_t* buffer, int64_t count) {
    const int64_t n = FSource->Read(buffer, count);
    if (n > 0 && FCipher) FCipher(buffer, n);
    return n;
}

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

// The traditional cipher as the ZIP application note gives it.
#include "engine/codec/zip_crypto.h"

#include "platform/platform.h"
#include "support/crc32.h"

namespace vexa {

TZipCrypto::TZipCrypto(std::string_view password) : FKeys{0x12345678u, 0x23456789u, 0x34567890u} {
    for (const char c : password) UpdateKeys(static_cast<uint8_t>(c));
}

uint8_t TZipCrypto::KeyStreamByte() const {
    // Only the third key's low 16 bits count, so the product fits in 32 bits. For 0x34567890, t is
    // 0x7892, t * 0x7893 ends in 0xABD6 and the byte is 0xAB.
    const uint32_t t = (FKeys[2] & 0xFFFFu) | 2u;
    return static_cast<uint8_t>((t * (t ^ 1u)) >> 8);
}

void TZipCrypto::UpdateKeys(uint8_t plain) {
    FKeys[0] = CrcStep(FKeys[0], plain);
    // Uses the first key already stepped, as the third uses the new second; another order gives
    // another key stream.
    FKeys[1] = (FKeys[1] + (FKeys[0] & 0xFFu)) * 134775813u + 1u;
    FKeys[2] = CrcStep(FKeys[2], static_cast<uint8_t>(FKeys[1] >> 24));
}

void TZipCrypto::Decrypt(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        b ^= KeyStreamByte();
        UpdateKeys(b);
    }
}

void TZipCrypto::Encrypt(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        const uint8_t k = KeyStreamByte();
        // Must run while b is still plain, since Decrypt steps its keys by the plain byte too.
        UpdateKeys(b);
        b ^= k;
    }
}

uint8_t TZipCrypto::DecryptHeader(const THeader& header) {
    THeader plain = header;
    Decrypt(plain);
    return plain.back();
}

TZipCrypto::THeader TZipCrypto::MakeHeader(uint8_t checkLow, uint8_t checkHigh) {
    THeader header;
    RandomBytes(std::span<uint8_t>(header).first(HeaderSize - 2));
    header[HeaderSize - 2] = checkLow;
    header[HeaderSize - 1] = checkHigh;
    // Leaves the keys stepped past the header, ready for the entry's data.
    Encrypt(header);
    return header;
}

}  // namespace vexa

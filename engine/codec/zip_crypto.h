// The traditional PKWARE stream cipher of ZIP: three key words stepped by every plain byte,
// and the 12-byte header in front of an entry's data whose last byte checks the password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa {

class TZipCrypto {
  public:
    static constexpr size_t HeaderSize = 12;
    using THeader = std::array<uint8_t, HeaderSize>;

    // Keys initialised from the password's bytes as they are.
    explicit TZipCrypto(std::string_view password);

    void Decrypt(std::span<uint8_t> data);
    void Encrypt(std::span<uint8_t> data);

    // Decrypts a stored header with the current keys, which then continue into the data;
    // the result is its last byte, the check byte.
    uint8_t DecryptHeader(const THeader& header);
    // A header of ten random bytes and the two check bytes, encrypted with the current keys.
    THeader MakeHeader(uint8_t checkLow, uint8_t checkHigh);

    const std::array<uint32_t, 3>& Keys() const { return FKeys; }

  private:
    uint8_t KeyStreamByte() const;
    void UpdateKeys(uint8_t plain);

    std::array<uint32_t, 3> FKeys;
};

// The byte a traditional header must end in: the high byte of the DOS time for entries
// written with a data descriptor (their CRC was not known in time), else of the CRC.
constexpr uint8_t TraditionalCheckByte(uint16_t flags, uint32_t dosDateTime, uint32_t crc) {
    constexpr uint16_t dataDescriptorFlag = 0x0008;
    return static_cast<uint8_t>((flags & dataDescriptorFlag) != 0 ? (dosDateTime >> 8) & 0xFF
                                                                  : crc >> 24);
}

}  // namespace vexa

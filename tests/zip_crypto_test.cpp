// The traditional cipher: keys and key stream as the ZIP application note defines them (the
// expected values come from the independent Python writer in tests/testlib), pieces of any
// size, and the header's check byte.
#include "engine/codec/zip_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/test_util.h"

namespace vexa {
namespace {

// Copies the text into a buffer the test owns, since Encrypt and Decrypt overwrite the bytes they
// are given.
std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(ZipCrypto, KeysAndKeyStreamOfAKnownPassword) {
    TZipCrypto c("secret");
    // The keys must be compared before the first Encrypt, because each byte that passes through
    // the cipher moves them on.
    EXPECT_EQ(c.Keys(), (std::array<uint32_t, 3>{0xdda9e469u, 0x96212999u, 0xf9fc9651u}));
    std::vector<uint8_t> data = Bytes("The quick brown fox");
    c.Encrypt(data);
    const std::vector<uint8_t> expected = {0x9c, 0x1c, 0x38, 0xd7, 0x8a, 0xec, 0x80,
                                           0x8a, 0x54, 0x4f, 0xd7, 0x4a, 0x7b, 0x1d,
                                           0x55, 0x9b, 0xea, 0xc4, 0x5a};
    EXPECT_EQ(data, expected);
    // Decrypting needs a new object: the keys of c have already advanced over 19 bytes, while the
    // first encrypted byte needs the keys as the password alone sets them.
    TZipCrypto d("secret");
    d.Decrypt(data);
    EXPECT_EQ(data, Bytes("The quick brown fox"));
}

TEST(ZipCrypto, PiecesOfAnySizeGiveOnePassesBytes) {
    const std::string text = test::RandomBytesString(1000, 7);
    std::vector<uint8_t> whole = Bytes(text);
    TZipCrypto(std::string_view("pw")).Encrypt(whole);
    for (const size_t piece : {1u, 2u, 3u, 7u, 16u, 333u}) {
        SCOPED_TRACE(piece);
        std::vector<uint8_t> data = Bytes(text);
        TZipCrypto c("pw");
        // The min trims the last piece where the size does not divide 1000: with 333 the pieces
        // are 333, 333, 333 and 1.
        for (size_t at = 0; at < data.size(); at += piece)
            c.Encrypt(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        EXPECT_EQ(data, whole);
        TZipCrypto d("pw");
        for (size_t at = 0; at < data.size(); at += piece)
            d.Decrypt(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        EXPECT_EQ(data, Bytes(text));
    }
}

TEST(ZipCrypto, HeaderEndsInItsCheckBytesAndKeysGoOnIntoTheData) {
    TZipCrypto writer("pw");
    // The second argument comes back from DecryptHeader as the check byte. Both sides must pass
    // the header through the cipher before the data, or their keys would no longer be in step.
    const TZipCrypto::THeader header = writer.MakeHeader(0x34, 0x12);
    std::vector<uint8_t> data = Bytes("data after the header");
    writer.Encrypt(data);

    TZipCrypto reader("pw");
    EXPECT_EQ(reader.DecryptHeader(header), 0x12);
    reader.Decrypt(data);
    EXPECT_EQ(data, Bytes("data after the header"));
    // Fresh random filler every time.
    EXPECT_NE(TZipCrypto("pw").MakeHeader(0, 0), TZipCrypto("pw").MakeHeader(0, 0));
}

TEST(ZipCrypto, CheckByteIsTheTimesHighByteWithADescriptorElseTheCrcs) {
    // Flags 0x0009 include bit 3, the descriptor flag, so the byte comes from the time: the low
    // half of 0x5A3C6B21 is 0x6B21, whose high byte is 0x6B. With 0x0001 that bit is clear and the
    // top byte of the CRC, 0xAA, is used.
    EXPECT_EQ(TraditionalCheckByte(0x0009, 0x5A3C6B21, 0xAABBCCDD), 0x6B);
    EXPECT_EQ(TraditionalCheckByte(0x0001, 0x5A3C6B21, 0xAABBCCDD), 0xAA);
}

}  // namespace
}  // namespace vexa

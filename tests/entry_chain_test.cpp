/*
 * Checks how the writer encodes a single entry, entirely in memory and against results worked out
 * separately. Whole-buffer and streamed deflate are compared first, then the chain that carries a
 * source through cipher and codec into the archive sink, and last an AES entry sealed in advance.
 * Small helpers make the input, compute the reference CRC and undo the compression, so each result
 * is tested both as bytes and as the counts reported for it.
 */
#include "engine/writer/entry_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/aes_framing.h"
#include "engine/codec/decoders.h"
#include "engine/codec/methods.h"
#include "engine/writer/pack_source.h"
#include "support/crc32.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

std::span<const uint8_t> BytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each piece ends in the length reached so far (0, 25, 51 and so on), so the text compresses well
// without being one exact repetition. The result is cut to n bytes; 0 gives an empty string.
std::string TextOf(size_t n) {
    std::string text;
    while (text.size() < n) text += "the chain of one entry, " + std::to_string(text.size());
    return text.substr(0, n);
}

// CrcUpdate() works on the running value, so the final inversion is done here to match the
// finished CRC that the chain reports.
uint32_t CrcOf(std::span<const uint8_t> bytes) {
    return ~CrcUpdate(CrcSeed, bytes.data(), bytes.size());
}

// The plain size must be known beforehand, as the stream has to fill the buffer exactly. A failure
// is recorded but the buffer is still returned.
std::vector<uint8_t> Inflated(std::span<const uint8_t> deflated, size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(InflatesWholeExactly(deflated, out));
    return out;
}

struct TMemorySink : TByteSink {
    void Write(uint8_t* buffer, int64_t count) override {
        Bytes.insert(Bytes.end(), buffer, buffer + count);
    }
    std::vector<uint8_t> Bytes;
};

// Pack-ahead workers encode whole what the caller's thread streams: the two must agree, or
// an archive would depend on the number of threads.
TEST(Encoders, WholeAndStreamedEncodingsAreTheSame) {
    // The empty and one-byte sources are the edge cases where deflate output is larger than its
    // input; the random one makes storeIfLarger matter at full size.
    const std::vector<std::string> sources = {"", "a", TextOf(300000),
                                              test::RandomBytesString(300000, 7)};
    for (const std::string& source : sources) {
        for (const bool storeIfLarger : {false, true}) {
            SCOPED_TRACE(testing::Message() << source.size() << " bytes, " << storeIfLarger);
            TBufferSource in(BytesOf(source));
            TMemorySink streamed;
            TDeflateScratch scratch;
            const bool streamedStored =
                EncodeByMethod(METHOD_DEFLATED, in, streamed,
                               {.Level = 6,
                                .Expected = static_cast<int64_t>(source.size()),
                                .StoreIfLarger = storeIfLarger,
                                .Scratch = &scratch});
            std::vector<uint8_t> copy(source.begin(), source.end());
            // The whole encoder writes into a buffer of fixed size, so the room is taken from the
            // upper bound for this length and level.
            std::vector<uint8_t> room(DeflateWholeBound(copy.size(), 6));
            const TWholeEncoded whole = EncodeWhole(copy, room, 6, storeIfLarger);
            EXPECT_EQ(whole.Stored, streamedStored);
            EXPECT_EQ(std::vector<uint8_t>(whole.Bytes.begin(), whole.Bytes.end()), streamed.Bytes);
        }
    }
    TBufferSource in(BytesOf("x"));
    TMemorySink out;
    // The method is not one this encoder writes, and it has to be refused with an exception.
    EXPECT_THROW(EncodeByMethod(METHOD_BZIP2, in, out, {}), EVexaPackException);
}

// The CRC and size are of the entry's own bytes wherever the cipher sits; the archive holds
// the cipher's header, the codec's bytes and its trailer, in that order.
TEST(EntryChain, CountsThePlainBytesWithTheCipherBeforeOrAfterTheCodec) {
    const std::string source = TextOf(200000);
    for (const bool beforeCodec : {false, true}) {
        SCOPED_TRACE(beforeCodec ? "before the codec" : "after the codec");
        TMemoryStream archive;
        int64_t partBytes = 0;
        TArchiveSink sink(archive, partBytes, nullptr);
        TBufferSource in(BytesOf(source));
        int64_t reported = 0;
        TEntryChain chain(in, sink, [&](int64_t n) { reported += n; });
        TChainCipher cipher;
        // XOR with a constant does not depend on the position, so the pieces the chain passes may
        // have any size. It also keeps repetitions intact, which is why the text still deflates
        // when the cipher comes first.
        cipher.Transform = [](uint8_t* b, int64_t n) {
            for (int64_t i = 0; i < n; ++i) b[i] ^= 0x5A;
        };
        cipher.BeforeCodec = beforeCodec;
        cipher.Header = [](TByteSink& out) {
            uint8_t header[3] = {'H', 'D', 'R'};
            out.Write(header, 3);
        };
        cipher.Trailer = [](TByteSink& out) {
            uint8_t trailer[2] = {'T', 'R'};
            out.Write(trailer, 2);
        };
        TDeflateScratch scratch;
        const TChainResult done = chain.Encode(
            METHOD_DEFLATED, {.Level = 6, .Expected = 200000, .Scratch = &scratch}, cipher);

        EXPECT_FALSE(done.Stored);
        EXPECT_EQ(done.Count, 200000);
        EXPECT_EQ(reported, 200000);
        EXPECT_EQ(done.Crc, CrcOf(BytesOf(source)));
        const std::vector<uint8_t>& bytes = archive.Data();
        ASSERT_EQ(done.DataBytes, static_cast<int64_t>(bytes.size()));
        // Header and trailer add 3 + 2 = 5 bytes that count as data of the entry but not as output
        // of the codec.
        ASSERT_EQ(done.CodecBytes + 5, done.DataBytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "HDR");
        EXPECT_EQ(std::string(bytes.end() - 2, bytes.end()), "TR");
        EXPECT_EQ(partBytes, done.DataBytes);
        std::vector<uint8_t> body(bytes.begin() + 3, bytes.end() - 2);
        // The layers come off in reverse order: a cipher after the codec is undone before
        // inflating, one before the codec afterwards.
        if (!beforeCodec)
            for (uint8_t& b : body) b ^= 0x5A;
        std::vector<uint8_t> plain = Inflated(body, source.size());
        if (beforeCodec)
            for (uint8_t& b : plain) b ^= 0x5A;
        EXPECT_EQ(std::string(plain.begin(), plain.end()), source);
    }
}

// An AES entry sealed whole ahead holds what the streamed cipher makes of the same keys,
// framed as every AES entry is.
TEST(EntryChain, ASealedEntryIsTheStreamedCipherFramed) {
    const std::string source = TextOf(100000);
    const std::vector<uint8_t> salt = NewAesSalt(3);
    // Two ciphers from the same password and salt have the same keys. Each is used for one pass,
    // because its key stream and authentication state move on with the data.
    std::optional<TAesCrypto> streamed = TAesCrypto::Create(3, "pw", salt);
    std::optional<TAesCrypto> whole = TAesCrypto::Create(3, "pw", salt);
    ASSERT_TRUE(streamed && whole);
    std::vector<uint8_t> expected(source.begin(), source.end());
    // 7000 is not a multiple of the 16-byte AES block, so the key stream has to continue in the
    // middle of a block. The last piece is 100000 - 14 * 7000 = 2000 bytes.
    for (size_t at = 0; at < expected.size(); at += 7000) {
        const std::span<uint8_t> piece =
            std::span<uint8_t>(expected).subspan(at, std::min<size_t>(7000, expected.size() - at));
        // Encryption comes first because the code is computed over the encrypted bytes.
        streamed->ApplyKeyStream(piece);
        streamed->Authenticate(piece);
    }
    const TAesCrypto::TCode code = streamed->Finish();

    std::vector<uint8_t> sealedBytes(source.size());
    const TAesSealed sealed = SealAesWhole(*whole, salt, BytesOf(source), sealedBytes);
    EXPECT_EQ(sealedBytes, expected);
    EXPECT_EQ(sealed.Code, code);

    TMemoryStream archive;
    int64_t partBytes = 0;
    TArchiveSink sink(archive, partBytes, nullptr);
    TBufferSource in(BytesOf(source));
    TEntryChain chain(in, sink, nullptr);
    // This pass reads the source for its CRC and size alone; the data sent below are the sealed
    // bytes.
    const TCrcTally& read = chain.ReadThrough(true);
    EXPECT_EQ(read.Count(), 100000);
    EXPECT_EQ(read.Crc(), CrcOf(BytesOf(source)));
    EXPECT_EQ(archive.Size(), 0);  // nothing is written before the local header
    chain.SendKnown(sealedBytes, &sealed);
    // The expected frame is salt 16, verifier 2, data 100000 and code 10, together 100028 bytes.
    std::vector<uint8_t> framed = AesHeader(salt, streamed->Verifier());
    framed.insert(framed.end(), expected.begin(), expected.end());
    framed.insert(framed.end(), code.begin(), code.end());
    EXPECT_EQ(archive.Data(), framed);
}

}  // namespace
}  // namespace vexa

// The AES file cipher: what its key setup refuses, pieces of any size, the verifier and the
// authentication code. Its agreement with other programs is in encrypted_archive_test.cpp.
#include "engine/codec/aes_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/codec/aes_framing.h"
#include "engine/codec/aes_worker.h"
#include "engine/codec/pbkdf2_sha1.h"
#include "support/exceptions.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

std::vector<uint8_t> Salt(int strength) {
    std::vector<uint8_t> salt(TAesCrypto::SaltSize(strength));
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 37 + 1);
    return salt;
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string s;
    for (const uint8_t b : bytes) s += Format("%02x", b);
    return s;
}

// The key derivation agrees with RFC 6070's vectors and with OpenSSL's own PBKDF2 for every
// shape an AES entry meets: empty and long passwords (over one hash block, hashed first),
// each salt size, outputs that end inside a hash.
TEST(AesCrypto, KeyDerivationMatchesTheStandard) {
    const std::string_view saltText = "salt";
    const std::span salt(reinterpret_cast<const uint8_t*>(saltText.data()), saltText.size());
    std::vector<uint8_t> out(20);
    Pbkdf2Sha1("password", salt, 1, out);
    EXPECT_EQ(Hex(out), "0c60c80f961f0e71f3a9b524af6012062fe037a6");
    Pbkdf2Sha1("password", salt, 4096, out);
    EXPECT_EQ(Hex(out), "4b007901b765489abead49d926f721d065a429c1");

    for (const size_t passwordSize : {0, 1, 14, 64, 65, 128}) {
        for (const int strength : {1, 2, 3}) {
            const std::string password = test::RandomBytesString(passwordSize, 11);
            const std::vector<uint8_t> s = Salt(strength);
            std::vector<uint8_t> ours(TAesCrypto::SaltSize(strength) * 4 + 2);
            std::vector<uint8_t> theirs(ours.size());
            Pbkdf2Sha1(password, s, 1000, ours);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                        s.data(), static_cast<int>(s.size()), 1000, EVP_sha1(),
                                        static_cast<int>(theirs.size()), theirs.data()),
                      1);
            EXPECT_EQ(ours, theirs) << passwordSize << " " << strength;
        }
    }
}

TEST(AesCrypto, KeySetupRefusesWhatHasNoKey) {
    EXPECT_EQ(TAesCrypto::SaltSize(1), 8u);
    EXPECT_EQ(TAesCrypto::SaltSize(2), 12u);
    EXPECT_EQ(TAesCrypto::SaltSize(3), 16u);
    for (const int strength : {0, 4, 7, -1}) {
        EXPECT_EQ(TAesCrypto::SaltSize(strength), 0u) << strength;
        EXPECT_FALSE(TAesCrypto::Create(strength, "pw", Salt(3))) << strength;
    }
    EXPECT_FALSE(TAesCrypto::Create(3, "pw", Salt(1)));  // salt of another strength
    EXPECT_TRUE(TAesCrypto::Create(3, std::string(128, 'p'), Salt(3)));
    EXPECT_FALSE(TAesCrypto::Create(3, std::string(129, 'p'), Salt(3)));
}

TEST(AesCrypto, PiecesOfAnySizeGiveOnePassesBytesAndCode) {
    const std::string text = test::RandomBytesString(70000, 3);  // more than one key-stream run
    for (const int strength : {1, 2, 3}) {
        SCOPED_TRACE(strength);
        std::vector<uint8_t> whole(text.begin(), text.end());
        auto one = TAesCrypto::Create(strength, "pw", Salt(strength));
        ASSERT_TRUE(one);
        one->Encrypt(whole);
        const TAesCrypto::TCode code = one->Finish();
        EXPECT_NE(std::string(whole.begin(), whole.end()), text);

        for (const size_t piece : {1u, 15u, 17u, 4099u, 32768u}) {
            SCOPED_TRACE(piece);
            std::vector<uint8_t> data(text.begin(), text.end());
            auto enc = TAesCrypto::Create(strength, "pw", Salt(strength));
            auto dec = TAesCrypto::Create(strength, "pw", Salt(strength));
            for (size_t at = 0; at < data.size(); at += piece)
                enc->Encrypt(std::span(data).subspan(at, std::min(piece, data.size() - at)));
            EXPECT_EQ(data, whole);
            EXPECT_EQ(enc->Finish(), code);
            for (size_t at = 0; at < data.size(); at += piece)
                dec->Decrypt(std::span(data).subspan(at, std::min(piece, data.size() - at)));
            EXPECT_EQ(std::string(data.begin(), data.end()), text);
            EXPECT_EQ(dec->Finish(), code);
        }
    }
}

// Stored bytes placed in the worker's room in pieces of any size (smaller than a slot,
// across slots, larger than one; enough to go round the slots more than once) and decrypted
// from there with the key stream it made: the bytes and the code of one thread, and the
// authentication goes on after it as it would.
TEST(AesCrypto, WorkerGivesTheBytesAndCodeOfOneThread) {
    const size_t size = TAesWorker::kSlots * TAesWorker::kSlotSize * 2 + 12345;
    const std::string text = test::RandomBytesString(size + 100, 4);
    std::vector<uint8_t> stored(text.begin(), text.end());
    auto enc = TAesCrypto::Create(3, "pw", Salt(3));
    enc->Encrypt(stored);
    const TAesCrypto::TCode code = enc->Finish();

    TWorkerPool workers(1);
    for (const size_t piece : {size_t{1} << 20, size_t{32768}, size_t{4099}}) {
        SCOPED_TRACE(piece);
        auto dec = TAesCrypto::Create(3, "pw", Salt(3));
        std::vector<uint8_t> out(size);
        {
            TAesWorker worker(*dec, workers);
            size_t at = 0;
            while (at < size) {
                const std::span<uint8_t> room = worker.Room(std::min(piece, size - at));
                std::copy_n(stored.begin() + static_cast<ptrdiff_t>(at), room.size(), room.begin());
                worker.Place(room.size());
                worker.ApplyKeyStream(room, std::span(out).subspan(at, room.size()));
                at += room.size();
            }
            worker.Finish();
        }
        EXPECT_TRUE(std::string(out.begin(), out.end()) == text.substr(0, size));
        dec->Authenticate(std::span(stored).subspan(size));
        EXPECT_EQ(dec->Finish(), code);
    }
    // Dropped half-way (a cancel), it stops without waiting for what it was given.
    auto dec = TAesCrypto::Create(3, "pw", Salt(3));
    TAesWorker worker(*dec, workers);
    for (int i = 0; i < 20; ++i) worker.Place(worker.Room(size_t{1} << 20).size());
}

TEST(AesCrypto, VerifierAndCodeTellPasswordsAndDataApart) {
    auto right = TAesCrypto::Create(3, "right", Salt(3));
    auto wrong = TAesCrypto::Create(3, "wrong", Salt(3));
    EXPECT_EQ(right->Verifier(), TAesCrypto::Create(3, "right", Salt(3))->Verifier());
    EXPECT_NE(right->Verifier(), wrong->Verifier());  // these two differ; 1 in 65536 would not

    std::vector<uint8_t> data(100, 'x');
    right->Encrypt(data);
    const TAesCrypto::TCode code = right->Finish();
    data[99] ^= 1;
    auto reader = TAesCrypto::Create(3, "right", Salt(3));
    reader->Decrypt(data);
    EXPECT_NE(reader->Finish(), code);
}

// An entry held whole opens only with its password and only when every stored byte after
// the header is the one encrypted: data and code alike.
TEST(AesCrypto, AnEntryHeldWholeOpensOnlyWhole) {
    const std::vector<uint8_t> plain(300, 'p');
    std::vector<uint8_t> stored;
    {
        auto writer = TAesCrypto::Create(1, "right", Salt(1));
        stored = AesHeader(Salt(1), writer->Verifier());
        std::vector<uint8_t> data = plain;
        writer->Encrypt(data);
        stored.insert(stored.end(), data.begin(), data.end());
        const TAesCrypto::TCode code = writer->Finish();
        stored.insert(stored.end(), code.begin(), code.end());
    }
    const size_t header = TAesFraming::Of(1).HeaderSize();
    struct TCase {
        const char* Name;
        std::string Password;
        size_t Flip;  // the stored byte changed; SIZE_MAX: none
        size_t Keep;  // stored bytes given
        bool Opens;
    };
    const std::vector<TCase> cases = {
        {"whole", "right", SIZE_MAX, stored.size(), true},
        {"wrong password", "wrong", SIZE_MAX, stored.size(), false},
        {"a data byte altered", "right", header + 7, stored.size(), false},
        {"a code byte altered", "right", stored.size() - 1, stored.size(), false},
        {"too short for the framing", "right", SIZE_MAX, TAesFraming::Of(1).Overhead() - 1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> bytes(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(c.Keep));
        if (c.Flip != SIZE_MAX) bytes[c.Flip] ^= 1;
        const auto data = OpenAesEntry(1, c.Password, bytes);
        ASSERT_EQ(data.has_value(), c.Opens);
        if (c.Opens) {
            EXPECT_TRUE(std::ranges::equal(*data, plain));
        }
    }
}

}  // namespace
}  // namespace vexa

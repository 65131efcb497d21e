// The key derivation on each SHA-1 unit this machine has, against RFC 6070 and against
// OpenSSL's own PBKDF2 for every shape of input the block layout has to get right.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engine/codec/pbkdf2_sha1.h"
#include "support/exceptions.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

std::vector<TSha1Unit> Units() {
    std::vector<TSha1Unit> units{TSha1Unit::Portable};
    if (HasSha1Extensions()) units.push_back(TSha1Unit::ShaExtensions);
    return units;
}

const char* Name(TSha1Unit unit) {
    return unit == TSha1Unit::Portable ? "portable" : "SHA extensions";
}

std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string s;
    for (const uint8_t b : bytes) s += Format("%02x", b);
    return s;
}

std::vector<uint8_t> Ours(TSha1Unit unit, std::string_view password, std::string_view salt,
                          int rounds, size_t size) {
    std::vector<uint8_t> out(size);
    Pbkdf2Sha1(password, Bytes(salt), rounds, out, unit);
    return out;
}

std::vector<uint8_t> OpenSsl(std::string_view password, std::string_view salt, int rounds,
                             size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                Bytes(salt).data(), static_cast<int>(salt.size()), rounds,
                                EVP_sha1(), static_cast<int>(size), out.data()),
              1);
    return out;
}

TEST(Pbkdf2Sha1, Rfc6070Vectors) {
    using namespace std::string_view_literals;
    struct TCase {
        std::string_view password, salt;
        int rounds;
        size_t size;
        const char* hex;
    };
    const TCase cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"sv, "sa\0lt"sv, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const TSha1Unit unit : Units()) {
        for (const TCase& c : cases) {
            EXPECT_EQ(Hex(Ours(unit, c.password, c.salt, c.rounds, c.size)), c.hex)
                << Name(unit) << " " << c.password << " " << c.rounds;
        }
    }
}

// Passwords around the block size (over 64 bytes they are hashed first), salts whose first
// message ends on either side of where the length no longer fits its block, and round counts
// that stop after the first HMAC, after the second, and where entries stop.
TEST(Pbkdf2Sha1, AgreesWithOpenSslForEveryPasswordAndSaltLength) {
    for (const TSha1Unit unit : Units()) {
        for (const size_t passwordSize : {0, 1, 20, 63, 64, 65, 128, 300}) {
            for (const size_t saltSize : {0, 1, 8, 16, 51, 52, 59, 60, 64, 200}) {
                for (const int rounds : {1, 2, 1000}) {
                    const std::string password = test::RandomBytesString(passwordSize, 7);
                    const std::string salt = test::RandomBytesString(saltSize, 9);
                    EXPECT_EQ(Ours(unit, password, salt, rounds, 50),
                              OpenSsl(password, salt, rounds, 50))
                        << Name(unit) << " password " << passwordSize << " salt " << saltSize
                        << " rounds " << rounds;
                }
            }
        }
    }
}

// Outputs that end inside a hash, and more output blocks than are derived side by side.
TEST(Pbkdf2Sha1, AgreesWithOpenSslForEveryOutputLength) {
    const std::string salt = test::RandomBytesString(16, 5);
    for (const int rounds : {1, 2, 1000}) {
        const std::vector<uint8_t> theirs = OpenSsl("pw", salt, rounds, 100);
        for (const TSha1Unit unit : Units()) {
            for (size_t size = 1; size <= theirs.size(); ++size) {
                const std::vector<uint8_t> expected(theirs.begin(), theirs.begin() + size);
                EXPECT_EQ(Ours(unit, "pw", salt, rounds, size), expected)
                    << Name(unit) << " size " << size << " rounds " << rounds;
            }
        }
    }
}

}  // namespace
}  // namespace vexa

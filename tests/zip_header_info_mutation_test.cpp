// Damaged headers: thousands of seeded mutations of real headers may only make the readers
// say "not here" (position restored) or give a well-formed entry that survives a save.
#include <gtest/gtest.h>

#include <random>

#include "engine/format/le_bytes.h"
#include "engine/format/zip_header_info.h"
#include "engine/vexa_exceptions.h"
#include "support/crc32.h"

namespace vexa {
namespace {

std::vector<uint8_t> Saved(TZipHeaderInfo& h, bool central) {
    TMemoryStream s;
    if (central)
        h.SaveCentralToStream(s, nullptr, false);
    else
        h.SaveLocalToStream(s);
    return s.Data();
}

std::vector<uint8_t> Block(uint16_t tag, std::string_view data) {
    std::vector<uint8_t> block(4 + data.size());
    le::PutU16(block.data(), tag);
    le::PutU16(block.data() + 2, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), block.begin() + 4);
    return block;
}

// Headers of the kinds the readers meet: Zip64 with every field, AES, a Unicode path block,
// foreign blocks, a comment, an OEM and a UTF-8 name.
std::vector<std::pair<std::vector<uint8_t>, bool>> Corpus() {
    std::vector<std::pair<std::vector<uint8_t>, bool>> corpus;
    for (bool central : {true, false}) {
        TZipHeaderInfo big;
        big.SetOEMConvert(oemFlexible);
        big.set_directory("caf\xC3\xA9");
        big.set_filename("big.bin");
        big.set_compressed_size(5ull << 30);
        big.set_uncompressed_size(6ull << 30);
        big.set_relative_offset(9ull << 32);
        big.set_disk_number_start(70000);
        big.set_general_purpose_bit_flag(FLAG_ENCRYPTED);
        big.SetEncryptionStrength(esAES192);
        big.set_filecomment("comment");
        corpus.emplace_back(Saved(big, central), central);

        TZipHeaderInfo small;
        small.set_filename("\xE6\x97\xA5\xE6\x9C\xAC.txt");
        small.set_crc32(0x01020304);
        corpus.emplace_back(Saved(small, central), central);
    }
    // A central header with foreign blocks around a Unicode path block.
    central_file_header rec;
    rec.version_made_by = 0x0314;
    const std::string raw = "dir/u.txt";
    le::Writer upath;
    upath.U8(1);
    upath.U32(~CrcUpdate(CrcSeed, raw.data(), raw.size()));
    upath.Bytes(std::string_view("dir/\xC3\xBC.txt"));
    std::vector<uint8_t> extra = Block(0x5455, std::string_view("\x01\x02\x03\x04\x05", 5));
    const auto u =
        Block(UPATH_EXTRA_TAG,
              std::string_view(reinterpret_cast<const char*>(upath.data().data()), upath.size()));
    extra.insert(extra.end(), u.begin(), u.end());
    const auto ntfs = Block(NTFS_EXTRA_TAG, std::string(32, '\x11'));
    extra.insert(extra.end(), ntfs.begin(), ntfs.end());
    rec.filename_length = static_cast<uint16_t>(raw.size());
    rec.extra_field_length = static_cast<uint16_t>(extra.size());
    le::Writer w;
    rec.Encode(w);
    w.Bytes(raw);
    w.Bytes(extra);
    corpus.emplace_back(std::move(w.data()), true);
    return corpus;
}

void Mutate(std::vector<uint8_t>& bytes, std::mt19937& rng, bool central) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    switch (rng() % 5) {
        case 0:  // byte flips
            for (int i = 1 + static_cast<int>(rng() % 4); i > 0 && !bytes.empty(); --i)
                bytes[pick(bytes.size())] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 1:  // truncation
            bytes.resize(pick(bytes.size() + 1));
            break;
        case 2: {  // a length field of the fixed part
            const size_t field = central ? (28 + 2 * pick(3)) : (26 + 2 * pick(2));
            const uint16_t values[] = {
                0, 1, 0xFFFF, static_cast<uint16_t>(rng()),
                static_cast<uint16_t>(le::GetU16(&bytes[field]) + 1 + rng() % 8)};
            le::PutU16(&bytes[field], values[pick(5)]);
            break;
        }
        case 3: {  // a 16-bit value somewhere in the variable part (block tags and sizes)
            const size_t fixed = central ? 46 : 30;
            if (bytes.size() > fixed + 2)
                le::PutU16(&bytes[fixed + pick(bytes.size() - fixed - 1)],
                           static_cast<uint16_t>(rng()));
            break;
        }
        default: {  // Zip64 markers where the block may not hold the values
            const size_t sizes = central ? 20 : 18;
            le::PutU32(&bytes[sizes + 4 * pick(2)], ZIP64_MARKER32);
            if (central && rng() % 2) le::PutU32(&bytes[42], ZIP64_MARKER32);
            if (central && rng() % 2) le::PutU16(&bytes[34], ZIP64_MARKER16);
            break;
        }
    }
}

void ExpectWellFormed(const TZipHeaderInfo& h) {
    EXPECT_TRUE(h.directory().empty() || h.directory().back() == '/');
    EXPECT_EQ(h.filename().find('/'), std::string::npos);
    EXPECT_TRUE(IsValidUtf8(h.directory()));
    EXPECT_TRUE(IsValidUtf8(h.filename()));
}

// Saving a header that was read and reading it back gives the same entry.
void ExpectSurvivesSave(TZipHeaderInfo& h, TStream& source, bool central) {
    TMemoryStream out;
    try {
        if (central)
            h.SaveCentralToStream(out, &source, true);
        else
            h.SaveLocalToStream(out);
    } catch (const EVexaPackException&) {
        return;  // a name that grew past 65535 bytes is refused, never truncated
    }
    out.SetPosition(0);
    TZipHeaderInfo again;
    again.SetOEMConvert(h.OEMConvert());
    ASSERT_TRUE(central ? again.ReadCentralFromStream(out) : again.ReadLocalFromStream(out));
    EXPECT_EQ(again.directory() + again.filename(), h.directory() + h.filename());
    EXPECT_EQ(again.compressed_size(), h.compressed_size());
    EXPECT_EQ(again.uncompressed_size(), h.uncompressed_size());
    EXPECT_EQ(again.crc32(), h.crc32());
    EXPECT_EQ(again.compression_method(), h.compression_method());
    if (central) {
        EXPECT_EQ(again.relative_offset(), h.relative_offset());
        EXPECT_EQ(again.disk_number_start(), h.disk_number_start());
    }
    if (h.Encrypted()) {
        EXPECT_EQ(again.EncryptionStrength(), h.EncryptionStrength());
    }
}

TEST(ZipHeaderInfoMutation, DamagedHeadersAreRefusedOrWellFormed) {
    const auto corpus = Corpus();
    std::mt19937 rng(20240229);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 20000 && !testing::Test::HasFailure(); ++round) {
        const auto& [original, central] = corpus[rng() % corpus.size()];
        std::vector<uint8_t> bytes = original;
        for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && bytes.size() >= 46; --m)
            Mutate(bytes, rng, central);
        TMemoryStream s;
        s.Write("xyz", 3);
        s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        s.SetPosition(3);

        TZipHeaderInfo h;
        h.SetOEMConvert(rng() % 2 ? oemFlexible : oemNever);
        const bool ok = central ? h.ReadCentralFromStream(s) : h.ReadLocalFromStream(s);
        if (!ok) {
            ++refused;
            EXPECT_EQ(s.Position(), 3) << "round " << round;
            continue;
        }
        ++accepted;
        const size_t fixed = central ? 46 : 30;
        EXPECT_EQ(s.Position(),
                  static_cast<int64_t>(3 + fixed + le::GetU16(&bytes[central ? 28 : 26])));
        ExpectWellFormed(h);
        if (!central) h.set_Lextra_field_length(0);
        ExpectSurvivesSave(h, s, central);
    }
    // Both outcomes must have been exercised for the run to mean anything.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 300);
}

}  // namespace
}  // namespace vexa

#include "engine/reader/streamed_entry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/codec/raw_inflater.h"
#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "engine/format/zip_records.h"
#include "engine/layers/byte_layers.h"

namespace vexa {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr uint64_t kCheckPointEvery = 16u << 20;

// A data descriptor comes with or without its signature and with 32- or 64-bit sizes (Zip64).
// The wide forms are tried first: read as narrow, a wide descriptor agrees with a size only by
// accident, while the narrow reading of the other way round would need the next record to
// start with eight zeros.
constexpr std::array<DescriptorForm, 4> kForms = {
    {{true, true}, {true, false}, {false, true}, {false, false}}};
constexpr size_t kLongestDescriptor = LONGEST_DESCRIPTOR_SIZE;

int64_t ReadUpTo(TStream& S, uint8_t* into, size_t count) {
    int64_t done = 0;
    while (done < static_cast<int64_t>(count)) {
        const int64_t got = S.Read(into + done, static_cast<int64_t>(count) - done);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

}  // namespace

std::optional<TDescriptorAt> DescriptorGiving(TStream& S, int64_t At, uint64_t Compressed,
                                              uint64_t Uncompressed) {
    std::array<uint8_t, kLongestDescriptor> bytes{};
    S.Seek(At, soBeginning);
    const auto got = static_cast<size_t>(ReadUpTo(S, bytes.data(), bytes.size()));
    for (const DescriptorForm form : kForms) {
        data_descriptor d;
        if (d.Decode(std::span(bytes.data(), got), form) && d.compressed_size == Compressed &&
            d.uncompressed_size == Uncompressed)
            return TDescriptorAt{d.crc32, At + static_cast<int64_t>(form.Size())};
    }
    return std::nullopt;
}

TStreamedDataEnd FindDeflatedDataEnd(TStream& S, int64_t DataStart,
                                     const TSearchCheckPoint& CheckPoint) {
    TStreamedDataEnd end;
    S.Seek(DataStart, soBeginning);
    TRawInflater inflater;
    z_stream& zs = inflater.Stream();
    std::vector<uint8_t> in(kBlock);
    std::vector<uint8_t> out(kBlock);
    uint64_t fed = 0;
    uint64_t sinceCheckPoint = 0;
    for (int result = Z_OK; result != Z_STREAM_END;) {
        if (zs.avail_in == 0) {
            const int64_t got = S.Read(in.data(), static_cast<int64_t>(kBlock));
            if (got <= 0) {
                end.Outcome = TStreamedDataEnd::InputEnded;
                end.CompressedSize = fed;
                return end;
            }
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(got);
            fed += static_cast<uint64_t>(got);
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(kBlock);
        result = inflate(&zs, Z_NO_FLUSH);
        const uint64_t produced = kBlock - zs.avail_out;
        end.UncompressedSize += produced;
        // Z_BUF_ERROR only says that no progress was possible; with input left, none ever is.
        if (result == Z_NEED_DICT || (result < 0 && result != Z_BUF_ERROR) ||
            (result == Z_BUF_ERROR && zs.avail_in != 0)) {
            end.Outcome = TStreamedDataEnd::Damaged;
            return end;
        }
        sinceCheckPoint += produced;
        if (sinceCheckPoint >= kCheckPointEvery) {
            sinceCheckPoint = 0;
            if (CheckPoint) CheckPoint();
        }
    }
    end.CompressedSize = fed - zs.avail_in;
    inflater.End();

    end.Next = DataStart + static_cast<int64_t>(end.CompressedSize);
    const auto descriptor = DescriptorGiving(S, end.Next, end.CompressedSize, end.UncompressedSize);
    end.Outcome = descriptor ? TStreamedDataEnd::Found : TStreamedDataEnd::NoDescriptor;
    if (descriptor) {
        end.Crc = descriptor->Crc;
        end.Next = descriptor->Next;
    }
    return end;
}

TStreamedDataEnd FindDescribedDataEnd(TStream& S, int64_t DataStart, bool Plain,
                                      const TSearchCheckPoint& CheckPoint) {
    TStreamedDataEnd end;
    S.Seek(DataStart, soBeginning);
    std::vector<uint8_t> buf(kBlock + kLongestDescriptor);
    size_t held = 0;           // bytes at the start of buf carried over from the previous block
    int64_t base = DataStart;  // stream position of buf[0]
    TCrcTally crc;             // of the data from DataStart on, as far as it has come
    // Takes the CRC on to `at`, whose bytes from where it stands are still in buf.
    const auto crcUpTo = [&](int64_t at) {
        const int64_t from = DataStart + crc.Count();
        crc.Add(buf.data() + (from - base), at - from);
    };
    uint64_t sinceCheckPoint = 0;

    // The descriptor at buf[i], if it closes the data there.
    const auto closesDataAt = [&](size_t i, size_t avail) -> bool {
        const std::span<const uint8_t> bytes(buf.data() + i, avail - i);
        const auto distance = static_cast<uint64_t>(base + static_cast<int64_t>(i) - DataStart);
        // An unsigned descriptor is only credible with its CRC, and not at distance 0: twelve
        // zero bytes would read as an empty entry.
        const bool mayBeUnsigned = Plain && distance > 0;
        for (const DescriptorForm form : kForms) {
            data_descriptor d;
            if (!form.Signed && !mayBeUnsigned) continue;
            if (!d.Decode(bytes, form) || d.compressed_size != distance) continue;
            if (Plain && d.uncompressed_size != distance) continue;
            if (!form.Signed) {
                const int64_t at = base + static_cast<int64_t>(i);
                crcUpTo(at);
                if (d.crc32 != crc.Crc()) continue;
            }
            end.Outcome = TStreamedDataEnd::Found;
            end.CompressedSize = d.compressed_size;
            end.UncompressedSize = d.uncompressed_size;
            end.Crc = d.crc32;
            end.Next = base + static_cast<int64_t>(i + form.Size());
            return true;
        }
        return false;
    };

    for (;;) {
        const int64_t got = S.Read(buf.data() + held, static_cast<int64_t>(kBlock));
        const size_t avail = held + static_cast<size_t>(std::max<int64_t>(got, 0));
        // Until the input ends, the last bytes wait for the next block so that every
        // candidate is seen whole; at the end, the shortest descriptor still has to fit.
        const size_t limit =
            got > 0 ? (avail > kLongestDescriptor ? avail - kLongestDescriptor : 0) : avail;
        for (size_t i = 0; i < limit && avail - i >= 12; ++i) {
            if (closesDataAt(i, avail)) return end;
        }
        if (got <= 0) return end;  // NotFound
        const int64_t moved = base + static_cast<int64_t>(limit);
        crcUpTo(moved);
        std::memmove(buf.data(), buf.data() + limit, avail - limit);
        held = avail - limit;
        base = moved;
        sinceCheckPoint += static_cast<uint64_t>(got);
        if (sinceCheckPoint >= kCheckPointEvery) {
            sinceCheckPoint = 0;
            if (CheckPoint) CheckPoint();
        }
    }
}

}  // namespace vexa

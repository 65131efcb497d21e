/*
 * Buffers a forward-only stream and cuts one entry's stored bytes out of it. TPushBackSource lets
 * callers look ahead and give bytes back while its position stays exact. On top of it,
 * TOnePassEntrySource sends each Read to one of three methods, which stop at a known size, at the
 * end of the compressed stream, or before a matching descriptor. FDone stops further reading,
 * while FEndFound says the end was really reached; the two differ when the archive breaks off or
 * the data are bad.
 */
#include "engine/reader/one_pass_source.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "engine/format/zip_records.h"
#include "support/crc32.h"

namespace vexa {

namespace {

constexpr size_t kReadBlock = 65536;
// Bytes looked at for a descriptor at once; a descriptor found needs its whole form and the
// first bytes of the record after it.
constexpr size_t kScanWindow = kReadBlock;
constexpr size_t kNextSignatureCheck = 4;
constexpr std::array<DescriptorForm, 4> kForms = {
    {{true, true}, {true, false}, {false, true}, {false, false}}};

}  // namespace

// Makes at least that many bytes available, or all that are left. It may move or reallocate the
// buffer, so spans from an earlier Peek end here. Four bytes asked of an empty buffer still
// request 65536, and the loop goes on because a pipe may hand over less than asked.
bool TPushBackSource::Fill(size_t atLeast) {
    if (Held() >= atLeast) return true;
    if (FAt > 0) {
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FAt));
        FAt = 0;
    }
    while (!FEnded && FBuffer.size() < atLeast) {
        const size_t had = FBuffer.size();
        const size_t want = std::max(atLeast - had, kReadBlock);
        FBuffer.resize(had + want);
        const int64_t got = FIn.Read(FBuffer.data() + had, static_cast<int64_t>(want));
        FBuffer.resize(had + static_cast<size_t>(std::max<int64_t>(got, 0)));
        // An error counts as the end, and the end is final: the stream is not asked again.
        if (got <= 0) FEnded = true;
    }
    return Held() >= atLeast;
}

size_t TPushBackSource::Read(std::span<uint8_t> into) {
    if (into.empty()) return 0;
    if (Held() == 0) {
        // Large reads go straight into the caller's buffer, small ones through ours.
        if (into.size() >= kReadBlock && !FEnded) {
            const int64_t got = FIn.Read(into.data(), static_cast<int64_t>(into.size()));
            if (got <= 0) {
                FEnded = true;
                return 0;
            }
            FTaken += got;
            return static_cast<size_t>(got);
        }
        Fill(1);
    }
    const size_t n = std::min(into.size(), Held());
    std::memcpy(into.data(), FBuffer.data() + FAt, n);
    Skip(n);
    return n;
}

size_t TPushBackSource::ReadFull(std::span<uint8_t> into) {
    size_t done = 0;
    while (done < into.size()) {
        const size_t n = Read(into.subspan(done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

void TPushBackSource::Unread(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    // Room already consumed is reused: with FAt at 100, 30 returned bytes go to 70..99. With FAt
    // at 10 they do not fit and are inserted at 10, in front of the unread ones.
    if (FAt >= bytes.size()) {
        FAt -= bytes.size();
        std::memmove(FBuffer.data() + FAt, bytes.data(), bytes.size());
    } else {
        FBuffer.insert(FBuffer.begin() + static_cast<std::ptrdiff_t>(FAt), bytes.begin(),
                       bytes.end());
    }
    FTaken -= static_cast<int64_t>(bytes.size());
}

std::span<const uint8_t> TPushBackSource::Peek(size_t count) {
    Fill(count);
    return std::span<const uint8_t>(FBuffer.data() + FAt, std::min(count, Held()));
}

// Moves over buffered bytes alone and never reads the stream, so a Peek for the same count has to
// come first. The buffer stays put, which keeps a peeked span usable.
void TPushBackSource::Skip(size_t count) {
    const size_t n = std::min(count, Held());
    FAt += n;
    FTaken += static_cast<int64_t>(n);
}

TOnePassEntrySource::TOnePassEntrySource(TPushBackSource& Archive, TSetup Setup)
    : FArchive(Archive), FSetup(std::move(Setup)) {
    // An empty entry is complete from the start, without a read.
    if (FSetup.End == TDataEnd::Sized && FSetup.Size == 0) FDone = FEndFound = true;
}

int64_t TOnePassEntrySource::Read(uint8_t* buffer, int64_t count) {
    // Runs during Drain too, so passing over a long entry can be cancelled.
    if (FSetup.CheckPoint) FSetup.CheckPoint();
    if (FDone || count <= 0) return 0;
    switch (FSetup.End) {
        case TDataEnd::Sized:
            return ReadSized(buffer, count);
        case TDataEnd::StreamEnd:
            return ReadToStreamEnd(buffer, count);
        case TDataEnd::Descriptor:
            return ReadToDescriptor(buffer, count);
    }
    return 0;
}

int64_t TOnePassEntrySource::ReadSized(uint8_t* buffer, int64_t count) {
    const auto want = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(count), FSetup.Size - FDelivered));
    const size_t got = FArchive.ReadFull(std::span(buffer, want));
    if (FSetup.Traditional) FSetup.Traditional->Decrypt(std::span(buffer, got));
    FDelivered += got;
    if (got < want) FDone = true;  // the archive ends inside the data
    if (FDelivered == FSetup.Size) FDone = FEndFound = true;
    return static_cast<int64_t>(got);
}

int64_t TOnePassEntrySource::ReadToStreamEnd(uint8_t* buffer, int64_t count) {
    const size_t got = FArchive.Read(std::span(buffer, static_cast<size_t>(count)));
    if (got == 0) {
        FDone = true;
        return 0;
    }
    const std::span<uint8_t> bytes(buffer, got);
    if (FSetup.Traditional) {
        // The stored form is kept because decryption happens in place, and bytes past the end must
        // go back undecrypted.
        FRaw.assign(bytes.begin(), bytes.end());
        FSetup.Traditional->Decrypt(bytes);
    }
    const TStreamEnd::TFed fed = FSetup.Finder->Feed(bytes);
    if (fed.Ended) {
        // What follows the stream goes back as it was stored: the next record's bytes.
        const std::span<const uint8_t> stored = FSetup.Traditional ? std::span(FRaw) : bytes;
        // If 1000 bytes were read and the stream used 400, the last 600 return to the archive and
        // 400 are handed on.
        FArchive.Unread(stored.subspan(fed.Used));
        FDone = FEndFound = true;
        FDelivered += fed.Used;
        return static_cast<int64_t>(fed.Used);
    }
    if (fed.Bad) FDone = true;  // the decoder finds the same fault; the end stays unknown
    FDelivered += got;
    return static_cast<int64_t>(got);
}

// Signed descriptors only, but for plain stored data, whose CRC and sizes must all agree with
// the bytes before it: there one without its signature is told apart too.
std::optional<size_t> TOnePassEntrySource::DescriptorAt(std::span<const uint8_t> held,
                                                        size_t at) const {
    const bool signedHere =
        held.size() - at >= 4 && le::GetU32(held.data() + at) == DATA_DESCRIPTOR_SIGNATURE;
    if (!signedHere && !FSetup.PlainStored) return std::nullopt;
    // Everything since the entry's data began, encryption header included, as the compressed size
    // counts it. An AES entry with an 18-byte header, 100 data bytes and a 10-byte code matches at
    // 110: 18 + 0 + 110 = 128.
    const uint64_t stored = FSetup.Before + FDelivered + at;
    for (const DescriptorForm form : kForms) {
        data_descriptor d;
        if (form.Signed != signedHere || !d.Decode(held.subspan(at), form) ||
            d.compressed_size != stored)
            continue;
        // The sizes are compared first, so the CRC over all the bytes before this place is
        // computed for few candidates. FCrc is the unfinished value; the XOR with the seed
        // finishes a copy.
        if (FSetup.PlainStored && (d.uncompressed_size != stored ||
                                   (CrcUpdate(FCrc, held.data(), at) ^ CrcSeed) != d.crc32))
            continue;
        // A record must follow (unless the archive ends here).
        const std::span<const uint8_t> next = held.subspan(at + form.Size());
        if (next.size() >= 2 && le::GetU16(next.data()) != 0x4b50) continue;
        return form.Size();
    }
    return std::nullopt;
}

int64_t TOnePassEntrySource::ReadToDescriptor(uint8_t* buffer, int64_t count) {
    const std::span<const uint8_t> held = FArchive.Peek(kScanWindow);
    const bool ended = held.size() < kScanWindow;
    // A descriptor starting at the last place tried still has its longest form and the following
    // signature inside the window.
    const size_t margin = LONGEST_DESCRIPTOR_SIZE + kNextSignatureCheck;
    const size_t limit = ended ? held.size() : held.size() - margin;
    // A descriptor may begin right at limit, in the next window, and its trailer would lie just
    // before it. Those bytes are held back, or a part of the AES code would be handed on as data.
    size_t dataEnd = limit > FSetup.Trailer ? limit - FSetup.Trailer : 0;
    bool found = false;
    for (size_t i = FSetup.Trailer; i < limit; ++i) {
        // The search runs over stored bytes, before decryption. The 'P' test cheaply rules out
        // most places; plain stored data may have an unsigned descriptor, so there each place is
        // tried.
        if ((held[i] == 'P' || FSetup.PlainStored) && DescriptorAt(held, i)) {
            dataEnd = i - FSetup.Trailer;
            found = true;
            break;
        }
    }
    // A small buffer takes part of the data; the next call finds the same descriptor again, since
    // FDelivered has grown by what the index lost.
    const size_t n = std::min(dataEnd, static_cast<size_t>(count));
    std::memcpy(buffer, held.data(), n);
    if (FSetup.PlainStored) FCrc = CrcUpdate(FCrc, buffer, n);
    if (FSetup.Traditional) FSetup.Traditional->Decrypt(std::span(buffer, n));
    FArchive.Skip(n);
    FDelivered += n;
    if (found && n == dataEnd) {
        // The trailer is set aside, but the descriptor stays in the archive for the caller to
        // read.
        const std::span<const uint8_t> trailer = FArchive.Peek(FSetup.Trailer);
        FTrailerBytes.assign(trailer.begin(), trailer.end());
        FArchive.Skip(FSetup.Trailer);
        FDone = FEndFound = true;
    } else if (!found && ended && n == dataEnd) {
        FDone = true;  // the archive ends without the descriptor
    }
    return static_cast<int64_t>(n);
}

// Seen gets the bytes as Read gives them: traditional encryption undone, AES data still encrypted,
// which is the form their code is computed over.
void TOnePassEntrySource::Drain(const std::function<void(std::span<const uint8_t>)>& Seen) {
    std::array<uint8_t, 32768> scratch;
    for (;;) {
        const int64_t n = Read(scratch.data(), static_cast<int64_t>(scratch.size()));
        if (n <= 0) return;
        if (Seen) Seen(std::span(scratch).first(static_cast<size_t>(n)));
    }
}

}  // namespace vexa

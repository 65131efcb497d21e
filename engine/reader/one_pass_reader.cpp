/*
 * Walks a ZIP archive front to back, taking every byte through one push-back buffer. Next peeks at
 * a signature, parses a local header and notes the entry in FSeen; Read then takes any encryption
 * header, picks how the data's end is found, decodes into the target, and takes the authentication
 * code and descriptor behind them. Each step must leave the buffer exactly at the next record, so
 * data are drained even when the password fails. Finish passes over whatever entries remain, then
 * compares the central directory with FSeen, index by index.
 */
#include "engine/reader/one_pass_reader.h"

#include <array>
#include <limits>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/aes_framing.h"
#include "engine/codec/methods.h"
#include "engine/format/entry_times.h"
#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "engine/format/zip_header_info.h"
#include "engine/format/zip_records.h"
#include "engine/reader/entry_pipeline.h"
#include "engine/reader/entry_target.h"
#include "support/dos_date_time.h"
#include "support/utils.h"

namespace vexa {

namespace {

// What the decoders are told of a size the stream has not given yet: no cut at all.
constexpr int64_t kSizeNotKnown = UnknownDecodedSize;

// Every pairing of the two flags is tried in turn and the first that agrees wins, so a form may
// match by chance. An empty deflated entry takes 2 bytes: its signed descriptor with four-byte
// sizes, 2 and 0, read with eight-byte sizes still gives 2, and just the check for a following
// record tells them apart.
constexpr std::array<DescriptorForm, 4> kDescriptorForms = {
    {{true, true}, {true, false}, {false, true}, {false, false}}};

[[noreturn]] void RaiseDamaged(const std::string& why) {
    throw EBadZipFile("Damaged archive stream: " + why);
}

std::string Quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// The record at the front, read whole (fixed part, then its variable part), as a stream that
// the header parsers can seek in.
template <typename Record>
std::optional<Record> ReadRecord(TPushBackSource& S, size_t (*VariableSize)(const Record&),
                                 TMemoryStream& Bytes) {
    std::array<uint8_t, Record::SIZE> fixed{};
    Record r;
    if (S.ReadFull(fixed) != fixed.size() || !r.Decode(fixed)) return std::nullopt;
    // The length of the variable part is known only after the fixed part is decoded, hence two
    // reads. A short read and a refused decode both come back as nullopt.
    std::vector<uint8_t> rest(VariableSize(r));
    if (S.ReadFull(rest) != rest.size()) return std::nullopt;
    Bytes.Write(fixed.data(), static_cast<int64_t>(fixed.size()));
    Bytes.Write(rest.data(), static_cast<int64_t>(rest.size()));
    // The parsers read from the current position, which the two writes left at the end.
    Bytes.SetPosition(0);
    return r;
}

size_t LocalVariableSize(const local_file_header& h) {
    return h.VariableSize();
}

// Three 16-bit lengths: at most 3 * 65535 = 196605 bytes, so a damaged header cannot ask for a
// huge buffer.
size_t CentralVariableSize(const central_file_header& h) {
    return size_t{h.filename_length} + h.extra_field_length + h.file_comment_length;
}

// The name's bytes as stored, before any decoding. Local and central names are compared in this
// form, so the result does not depend on how either header parser decodes them.
std::string RawName(TMemoryStream& Record, size_t FixedSize, uint16_t Length) {
    const auto* at = Record.Memory() + FixedSize;
    return std::string(reinterpret_cast<const char*>(at), Length);
}

// Any of these may come where a local header was expected: an archive without entries goes
// straight to an end record.
bool IsDirectoryRecord(uint32_t Signature) {
    return Signature == CENTRAL_FILE_HEADER_SIGNATURE ||
           Signature == END_OF_CENTRAL_DIR_SIGNATURE ||
           Signature == ZIP64_END_OF_CENTRAL_DIR_SIGNATURE;
}

}  // namespace

// Header is kept beside Entry because the verdict still needs its AES record after the data are
// read.
struct TOnePassReader::TCurrent {
    TOnePassEntry Entry;
    TZipHeaderInfo Header;
    bool Read = false;
};

TOnePassReader::TOnePassReader(TStream& In) : FIn(In), FArchive(In) {}

// Defined here, where TCurrent is complete: the unique_ptr in the class must be able to delete it.
TOnePassReader::~TOnePassReader() = default;

const TOnePassEntry* TOnePassReader::Next() {
    // An entry nobody read is still decoded, into a target that discards it: without seeking, that
    // may be the one way to find its end. The verdict is dropped, but a stream that cannot go on
    // raises from here.
    if (FCurrent && !FCurrent->Read) {
        TDiscardTarget skip;
        Read(skip, {});
    }
    // Ends the life of the entry returned by the previous call; callers must not keep that
    // pointer.
    FCurrent.reset();
    if (FAtDirectory) return nullptr;
    std::span<const uint8_t> sig = FArchive.Peek(4);
    // A set written as one part may start with the marker of a spanned one.
    if (FArchive.Position() == 0 && sig.size() == 4 &&
        (le::GetU32(sig.data()) == MULTIPART_MARKER_SIGNATURE ||
         le::GetU32(sig.data()) == SINGLE_PART_MARKER_SIGNATURE)) {
        // The marker counts in Position, so the first entry is then at offset 4, and the central
        // directory must say the same. The old span ended with these bytes, so the signature is
        // peeked again.
        FArchive.Skip(4);
        sig = FArchive.Peek(4);
    }
    if (sig.size() < 4) {
        if (FArchive.Position() == 0 && sig.empty())
            throw ENotAZipFile("The archive stream is empty");
        // A stream that stops here is reported as the end of the entries; Finish is what raises
        // for the absent directory. The signature of a real directory is likewise left unread for
        // Finish.
        FAtDirectory = true;
        return nullptr;
    }
    const uint32_t signature = le::GetU32(sig.data());
    if (IsDirectoryRecord(signature)) {
        FAtDirectory = true;
        return nullptr;
    }
    if (signature != LOCAL_FILE_HEADER_SIGNATURE) {
        if (FArchive.Position() == 0) throw ENotAZipFile("Not a ZIP archive stream");
        RaiseDamaged("no local header at offset " + std::to_string(FArchive.Position()));
    }
    ReadLocalHeader(FArchive.Position());
    return &FCurrent->Entry;
}

void TOnePassReader::ReadLocalHeader(int64_t At) {
    TMemoryStream bytes;
    const auto record = ReadRecord<local_file_header>(FArchive, LocalVariableSize, bytes);
    if (!record)
        RaiseDamaged("the archive ends inside the local header at offset " + std::to_string(At));
    const local_file_header& lrec = *record;
    FCurrent = std::make_unique<TCurrent>();
    TZipHeaderInfo& h = FCurrent->Header;
    if (!h.ReadLocalFromStream(bytes))
        RaiseDamaged("bad local header at offset " + std::to_string(At));
    // The extra field starts right after the name: with a 9-byte name, at SIZE + 9. The span
    // points into bytes, which lives until this method returns.
    h.TakeLocalTimes(std::span(bytes.Memory() + local_file_header::SIZE + lrec.filename_length,
                               lrec.extra_field_length));
    TOnePassEntry& e = FCurrent->Entry;
    e.Name = h.directory() + h.filename();
    e.Method = h.compression_method();
    e.Flags = h.general_purpose_bit_flag();
    e.DosDateTime = h.last_mod_file_date_time();
    e.Modified = h.ModificationTime();
    // An exact time from the header's stored times is preferred; the DOS field counts in steps of
    // two seconds.
    const auto exact = ExactModificationTime(h.StoredTimes(), e.DosDateTime);
    e.DateTime = exact ? UnixToDateTime(exact->Seconds) : DosDateTimeOrNow(e.DosDateTime);
    e.Encrypted = h.Encrypted();
    // Encrypted with strength 0 means traditional encryption; SetupData branches on this pair.
    e.AesStrength = e.Encrypted && h.AES_Extra() != nullptr ? h.AES_Extra()->Strength : 0;
    e.CompressedSize = h.compressed_size();
    e.UncompressedSize = h.uncompressed_size();
    e.Crc = h.crc32();
    // Written without seeking, the sizes come after the data; some writers give them here
    // as well.
    e.SizesKnown = !h.HasDescriptor() || e.CompressedSize != 0;
    e.HeaderOffset = At;
    // One record per local header, in stream order, so FSeen.back() is the current entry until the
    // next header. Sizes and CRC may still be zero here; Read replaces them.
    FSeen.push_back({RawName(bytes, local_file_header::SIZE, lrec.filename_length), At, e.Crc,
                     e.CompressedSize, e.UncompressedSize});
}

// The keys of an encrypted entry, from its encryption header and the password.
struct TOnePassReader::TKeys {
    std::optional<TAesCrypto> Aes;
    bool Opened = true;  // plain, or the password passed the header's check
};

// Takes the encryption header from the archive and describes how the rest of the data end. It must
// run before the source is built, since the source starts at the first byte after that header. A
// wrong password is no error here: Keys.Opened turns false and the entry can still be passed over.
TOnePassEntrySource::TSetup TOnePassReader::SetupData(TKeys& Keys) {
    const TOnePassEntry& e = FCurrent->Entry;
    TOnePassEntrySource::TSetup s;
    s.CheckPoint = FCheckPoint;
    if (e.Encrypted && e.AesStrength == 0) {
        TZipCrypto::THeader header{};
        if (FArchive.ReadFull(header) != header.size())
            RaiseDamaged("the archive ends inside entry " + Quoted(e.Name));
        TZipCrypto keys(FPassword);
        // The check is a single byte, so about one wrong password in 256 passes it. Decrypting the
        // header also moves the keys on to the first data byte, which is why they are copied into
        // the setup afterwards.
        Keys.Opened = !FPassword.empty() && keys.DecryptHeader(header) ==
                                                TraditionalCheckByte(e.Flags, e.DosDateTime, e.Crc);
        s.Traditional = keys;
        s.Before = header.size();
    } else if (e.Encrypted) {
        const TAesFraming framing = TAesFraming::Of(e.AesStrength);
        std::vector<uint8_t> header(framing.HeaderSize());
        if (framing.SaltSize == 0 || FArchive.ReadFull(header) != header.size())
            RaiseDamaged("bad AES header in entry " + Quoted(e.Name));
        Keys.Aes = OpenAesHeader(e.AesStrength, FPassword, header);
        Keys.Opened = Keys.Aes.has_value();
        s.Before = header.size();
        s.Trailer = TAesFraming::CodeSize;
    }
    if (e.SizesKnown) {
        s.End = TDataEnd::Sized;
        // The sizes are unsigned: without this test a small compressed size would wrap round to a
        // huge one. With a 12-byte traditional header, 112 stored bytes leave a Size of 100; for
        // AES the code is taken off too.
        if (e.CompressedSize < s.Before + s.Trailer)
            RaiseDamaged("entry " + Quoted(e.Name) + " is shorter than its encryption");
        s.Size = e.CompressedSize - s.Before - s.Trailer;
        s.Trailer = 0;  // the AES code is read after the data
        return s;
    }
    // AES data are hashed as they are read: their end is found before, in the stored bytes.
    // Without the key a compressed stream cannot be followed either: then only a signed
    // descriptor tells where the data end.
    if (e.AesStrength == 0 && e.Method != METHOD_STORED && Keys.Opened)
        s.Finder = TStreamEnd::For(e.Method, e.Flags);
    // Stored data have no end mark of their own, so they too are cut at their descriptor.
    s.End = s.Finder ? TDataEnd::StreamEnd : TDataEnd::Descriptor;
    // For encrypted data the stored bytes are not what the CRC was taken over, so the CRC check is
    // left out.
    s.PlainStored = !e.Encrypted && e.Method == METHOD_STORED;
    return s;
}

TEntryVerdict TOnePassReader::Read(TEntryTarget& Target,
                                   const std::function<void(int64_t)>& OnDecoded) {
    if (!FCurrent || FCurrent->Read) throw EFatalUnzipError("No entry to read");
    // Set before any byte is taken, so an entry that raises midway is not read a second time by
    // Next.
    FCurrent->Read = true;
    TOnePassEntry& e = FCurrent->Entry;
    TKeys keys;
    TOnePassEntrySource source(FArchive, SetupData(keys));
    const TEntryVerdict verdict = Decode(source, keys, Target, OnDecoded);
    // Decode may have replaced sizes and CRC with those of the descriptor; the central directory
    // is compared with these.
    TSeen& seen = FSeen.back();
    seen.Crc = e.Crc;
    seen.Compressed = e.CompressedSize;
    seen.Uncompressed = e.UncompressedSize;
    return verdict;
}

TEntryVerdict TOnePassReader::Decode(TOnePassEntrySource& Source, TKeys& Keys, TEntryTarget& Target,
                                     const std::function<void(int64_t)>& OnDecoded) {
    TOnePassEntry& e = FCurrent->Entry;
    TAesCrypto* aes = Keys.Aes ? &*Keys.Aes : nullptr;
    int64_t unused = 0;
    TEntryPipeline::TParts parts{FIn,     unused,  FCheckPoint, nullptr,
                                 nullptr, nullptr, Target,      OnDecoded};
    if (aes != nullptr)
        parts.DecryptStored = [aes](uint8_t* b, int64_t n) {
            aes->Decrypt(std::span(b, static_cast<size_t>(n)));
        };
    parts.Source = &Source;
    TEntryPipeline pipeline(std::move(parts));
    // FRun outlives the pipeline, which is local, so this pointer is cleared again once the
    // decoder returns.
    FRun.IO = &pipeline.IO();
    FRun.StartEntry(e.SizesKnown ? static_cast<int64_t>(Source.DataSize()) : kSizeNotKnown,
                    e.SizesKnown ? static_cast<int64_t>(e.UncompressedSize) : kSizeNotKnown);
    // Without the key no decoder runs. False has two causes, told apart further down by testing
    // Opened first.
    const bool decoded = Keys.Opened && DecodeByMethod(FRun, e.Method, e.Flags);
    FRun.IO = nullptr;
    // Whatever the decoder left belongs to the entry; an AES code covers it too.
    Source.Drain([aes](std::span<const uint8_t> left) {
        if (aes != nullptr) aes->Authenticate(left);
    });
    if (!Source.EndFound())
        RaiseDamaged("the end of entry " + Quoted(e.Name) +
                     " cannot be found (the stream ends inside it, or its data are damaged)");
    bool codeMatched = true;
    if (e.AesStrength != 0) {
        TAesCrypto::TCode stored{};
        std::span<const uint8_t> code = Source.Trailer();
        // With known sizes the code still lies in the archive and is read here, after the drain
        // and before any descriptor. That happens without a key as well, or the next record would
        // be looked for 10 bytes too early. With unknown sizes the source has already set it
        // aside.
        if (e.SizesKnown && FArchive.ReadFull(stored) == stored.size()) code = stored;
        codeMatched =
            aes != nullptr && code.size() == stored.size() && SameAesCode(code, aes->Finish());
    }
    // An entry may give its sizes in the header and still carry a descriptor, which has to be
    // taken as well. Both values are fixed before ReadDescriptor, which changes SizesKnown and the
    // sizes.
    const bool described = !e.SizesKnown || (e.Flags & FLAG_DATA_DESCRIPTOR) != 0;
    const uint64_t stored = e.SizesKnown ? e.CompressedSize : Source.StoredBytes();
    if (described && !ReadDescriptor(stored))
        return {TEntryFault::BadData, {TDataError::NoAgreeingDescriptor}};
    // Reported only now, with data, code and descriptor all taken, so the reader can go on to the
    // next entry.
    if (!Keys.Opened) return {TEntryFault::BadPassword};
    if (!decoded) return {TEntryFault::BadData, {TDataError::UnsupportedMethod}};
    TEntryFacts facts;
    // Declared values are read after ReadDescriptor, which fills them in for an entry that had
    // none.
    facts.DeclaredSize = static_cast<int64_t>(e.UncompressedSize);
    facts.DeclaredCrc = e.Crc;
    const AES_Extra_Field* record = FCurrent->Header.AES_Extra();
    // Version 2 of the AES record leaves the CRC out; the authentication code stands in for it.
    facts.CrcNotStored = e.AesStrength != 0 && record != nullptr && record->Version == 2;
    // Past the Opened test an encrypted entry without an AES object is a traditional one, whose
    // one-byte check may have let a wrong password through.
    facts.PasswordSuspect = e.Encrypted && aes == nullptr;
    facts.Authenticated = codeMatched;
    facts.Decoded = FRun.Outcome;
    return JudgeEntryData(pipeline.Verdict(), facts);
}

// The descriptor after data written without sizes: the first form whose compressed size is
// what the data took and after which a record starts (or the archive ends).
bool TOnePassReader::ReadDescriptor(uint64_t Stored) {
    TOnePassEntry& e = FCurrent->Entry;
    const std::span<const uint8_t> held = FArchive.Peek(LONGEST_DESCRIPTOR_SIZE + 4);
    for (const DescriptorForm form : kDescriptorForms) {
        data_descriptor d;
        if (!d.Decode(held, form) || d.compressed_size != Stored) continue;
        const std::span<const uint8_t> next = held.subspan(std::min(held.size(), form.Size()));
        // 0x4b50 is "PK" read little-endian, the start of every ZIP record. Fewer than two bytes
        // left counts as the archive's end and is accepted.
        if (next.size() >= 2 && le::GetU16(next.data()) != 0x4b50) continue;
        if (held.size() < form.Size()) continue;
        // Nothing is taken until a form has agreed; on failure the archive stays where the data
        // ended.
        FArchive.Skip(form.Size());
        e.Crc = d.crc32;
        e.CompressedSize = d.compressed_size;
        e.UncompressedSize = d.uncompressed_size;
        e.SizesKnown = true;
        return true;
    }
    return false;
}

void TOnePassReader::Finish() {
    // Also passes over entries the caller never asked for, so FSeen is complete before the
    // comparison.
    while (Next() != nullptr) {
    }
    size_t listed = 0;
    for (;;) {
        const std::span<const uint8_t> sig = FArchive.Peek(4);
        if (sig.size() < 4) RaiseDamaged("the archive ends without its central directory");
        const uint32_t signature = le::GetU32(sig.data());
        if (signature != CENTRAL_FILE_HEADER_SIGNATURE) {
            // Catches a directory that lists too few entries; one that lists too many is caught in
            // CheckCentralHeader.
            if (listed != FSeen.size())
                RaiseDamaged("the central directory lists " + std::to_string(listed) +
                             " entries, the stream held " + std::to_string(FSeen.size()));
            SkipEndRecords(signature);
            return;
        }
        CheckCentralHeader(listed++);
    }
}

// The match is by position, not by name: the directory must list the entries in the order the
// stream held them.
void TOnePassReader::CheckCentralHeader(size_t Index) {
    TMemoryStream bytes;
    const auto record = ReadRecord<central_file_header>(FArchive, CentralVariableSize, bytes);
    if (!record) RaiseDamaged("the archive ends inside the central directory");
    const central_file_header& crec = *record;
    TZipHeaderInfo h;
    if (!h.ReadCentralFromStream(bytes)) RaiseDamaged("bad central header");
    const std::string name = RawName(bytes, central_file_header::SIZE, crec.filename_length);
    if (Index >= FSeen.size())
        RaiseDamaged("the central directory lists " + Quoted(name) +
                     ", which the stream did not hold");
    const TSeen& seen = FSeen[Index];
    if (name != seen.Name || static_cast<int64_t>(h.relative_offset()) != seen.Offset)
        RaiseDamaged("the central directory lists " + Quoted(name) + " where the stream held " +
                     Quoted(seen.Name));
    if (h.crc32() != seen.Crc || h.compressed_size() != seen.Compressed ||
        h.uncompressed_size() != seen.Uncompressed)
        RaiseDamaged("the central directory disagrees with the data of " + Quoted(name));
}

// The records after the central headers, up to and with the end record; anything after it
// is no part of the archive.
void TOnePassReader::SkipEndRecords(uint32_t Signature) {
    for (;;) {
        if (Signature == ZIP64_END_OF_CENTRAL_DIR_SIGNATURE) {
            const std::span<const uint8_t> head = FArchive.Peek(12);
            if (head.size() < 12) break;
            // This size counts what follows the signature and the size field itself, 4 + 8 = 12
            // bytes. It comes from the archive and may be any 64-bit number.
            const uint64_t size = le::GetU64(head.data() + 4);
            FArchive.Skip(12);
            for (uint64_t left = size; left > 0;) {
                // Taken in blocks, so a large claimed size costs no memory: it fails as soon as
                // the stream runs out.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 65536));
                if (FArchive.Peek(n).size() < n)
                    RaiseDamaged("the archive ends inside its end records");
                FArchive.Skip(n);
                left -= n;
            }
        } else if (Signature == ZIP64_END_OF_CENTRAL_LOCATOR_SIGNATURE) {
            if (FArchive.Peek(20).size() < 20) break;
            FArchive.Skip(20);
        } else if (Signature == END_OF_CENTRAL_DIR_SIGNATURE) {
            const std::span<const uint8_t> end = FArchive.Peek(22);
            if (end.size() < 22) break;
            FArchive.Skip(22 + le::GetU16(end.data() + 20));
            return;
        } else {
            RaiseDamaged("unexpected record after the central directory at offset " +
                         std::to_string(FArchive.Position()));
        }
        const std::span<const uint8_t> sig = FArchive.Peek(4);
        if (sig.size() < 4) break;
        Signature = le::GetU32(sig.data());
    }
    // Reached by each break above; the sole normal way out is the end record.
    RaiseDamaged("the archive ends before its end record");
}

}  // namespace vexa

// TVexaPack: writing one new entry: its header, its data stored or deflated, and the final
// local header written over the provisional one.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/codec/raw_deflater.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "support/crc32.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr int64_t kStoreBlock = 32768;
constexpr int64_t kCrcBlock = 8192;
constexpr uint64_t kMarker32 = ZIP64_MARKER32;

// What the header's own Zip64 block takes in a local header with these values.
uint32_t LocalZip64BlockSize(uint64_t uncompressed, uint64_t compressed, uint64_t offset,
                             uint32_t disk) {
    return Zip64Fields::For(uncompressed, compressed, offset, disk).LocalBlockSize();
}

// The most bytes the data of an entry can take: deflate may grow incompressible data a
// little, and an encryption header and trailer add their own.
uint64_t WorstCompressedSize(uint64_t uncompressed, bool stored) {
    constexpr uint64_t kCipherOverhead = 12 + 16 + 2 + 10;
    if (stored) return uncompressed + kCipherOverhead;
    return uncompressed + (uncompressed >> 12) + (uncompressed >> 14) + 64 + kCipherOverhead;
}

uint32_t ExternalAttributesOf(const std::string& path) {
    const int attr = FileGetAttr(path);
    return (attr < 0 ? 0u : static_cast<uint32_t>(attr) & 0xFFu) | (FileGetMode(path) << 16);
}

}  // namespace

// ---- the source

bool TVexaPack::OpenSourceFile(const std::string& FName) {
    for (;;) {
        try {
            // Only a regular file: a FIFO or a device would wait or read without end.
            FSourceFile = std::make_unique<TLFNFileStream>(
                TFileStream::OpenRegular(FName, FFileOpenMode), FFileOpenMode, false,
                static_cast<uint32_t>(FBufferedStreamSize));
            IFile = FSourceFile.get();
            return true;
        } catch (const Exception&) {
            bool retry = false;
            if (OnSkippingFile) OnSkippingFile(this, srFileOpenError, FName, -1, retry);
            if (!retry) return false;
        }
    }
}

void TVexaPack::CloseSource() noexcept {
    // A stream run's stream belongs to the run, a memory run has none.
    if (!SourceRun()) FSourceFile.reset();
    IFile = nullptr;
}

int64_t TVexaPack::ReadIn(uint8_t* buffer, int64_t count) {
    int64_t n = 0;
    if (MemZipping) {
        n = std::min(count, MemLeft);
        if (n > 0) {
            std::memcpy(buffer, CurrMem, static_cast<size_t>(n));
            CurrMem += n;
            MemLeft -= n;
        }
    } else if (IFile != nullptr) {
        n = IFile->Read(buffer, count);
    }
    if (n <= 0) return 0;
    if (OnFilePercentDone) {
        FileBytes += n;
        const int p = PercentOf(FileBytes, static_cast<int64_t>(tmpfile_info->uncompressed_size()));
        OnFilePercentDone(this, MultiMode() != mmNone ? p / 2 : p);
    }
    if (OnTotalPercentDone) {
        TotalBytesDone += n;
        OnTotalPercentDone(this, PercentOf(TotalBytesDone, TotalUncompressedSize));
    }
    Crc32Val = CrcUpdate(Crc32Val, buffer, static_cast<size_t>(n));
    if (!FPassword.empty() && FEncryptBeforeCompress) {
        if (OnEncrypt)
            OnEncrypt(this, buffer, static_cast<int>(n), FPassword);
        else
            encrypt_buff(buffer, static_cast<int32_t>(n));
    }
    return n;
}

void TVexaPack::PreReadCrc() {
    Crc32Val = CrcSeed;
    if (MemZipping) {
        for (int64_t done = 0; done < MemLen;) {
            const int64_t n = std::min(kCrcBlock, MemLen - done);
            Crc32Val = CrcUpdate(Crc32Val, MemBuffer + done, static_cast<size_t>(n));
            done += n;
        }
        return;
    }
    std::vector<uint8_t> block(kCrcBlock);
    for (int64_t n = IFile->Read(block.data(), kCrcBlock); n > 0;
         n = IFile->Read(block.data(), kCrcBlock))
        Crc32Val = CrcUpdate(Crc32Val, block.data(), static_cast<size_t>(n));
    IFile->Seek(0, soBeginning);
}

// ---- the output

int64_t TVexaPack::WriteOut(uint8_t* buffer, int64_t size, int64_t count) {
    const int64_t length = size * count;
    if (!FPassword.empty() && !FEncryptBeforeCompress) {
        if (OnEncrypt)
            OnEncrypt(this, buffer, static_cast<int>(length), FPassword);
        else
            encrypt_buff(buffer, static_cast<int32_t>(length));
    }
    TStream& out = MultiMode() != mmNone && mfile ? *mfile : *zfile;
    if (out.Write(buffer, length) < length) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
    AmountWritten += length;
    CheckCancelAndPause();
    return count;
}

int64_t TVexaPack::StoreData() {
    std::vector<uint8_t> block(kStoreBlock);
    int64_t total = 0;
    for (;;) {
        const int64_t n = ReadIn(block.data(), kStoreBlock);
        total += n;
        if (n <= 0) break;
        WriteOut(block.data(), 1, n);
    }
    return total;
}

namespace {

// Sources up to this size are read whole and deflated in one libdeflate call: about twice as
// fast as zlib at the same level, and no larger. Bigger ones stream through zlib.
constexpr int64_t kWholeSourceLimit = 64ll << 20;

struct TCompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* CompressorFor(int level) {
    thread_local std::array<std::unique_ptr<libdeflate_compressor, TCompressorFree>, 10> cache;
    auto& c = cache.at(static_cast<size_t>(level));
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw EZCompressionError("error");
    return c.get();
}

}  // namespace

int64_t TVexaPack::DeflateData(int64_t& BytesRead) {
    BytesRead = 0;
    std::vector<uint8_t> whole;
    const auto expected = static_cast<int64_t>(tmpfile_info->uncompressed_size());
    if (expected <= kWholeSourceLimit) {
        whole.resize(static_cast<size_t>(expected) + TRawDeflater::BlockSize);
        for (;;) {
            if (whole.size() - static_cast<size_t>(BytesRead) < TRawDeflater::BlockSize) {
                if (BytesRead >= kWholeSourceLimit) break;  // it grew: zlib takes the rest
                whole.resize(whole.size() * 2);
            }
            const int64_t n = ReadIn(whole.data() + BytesRead, TRawDeflater::BlockSize);
            if (n <= 0) {
                whole.resize(static_cast<size_t>(BytesRead));
                // zlib ends an empty source in two bytes, libdeflate in five.
                if (BytesRead == 0) break;
                return DeflateWhole(whole);
            }
            BytesRead += n;
        }
        whole.resize(static_cast<size_t>(BytesRead));
    }
    return DeflateStreaming(BytesRead, whole);
}

int64_t TVexaPack::DeflateWhole(std::vector<uint8_t>& source) {
    libdeflate_compressor* c = CompressorFor(FPackLevel);
    std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, source.size()));
    const size_t produced =
        libdeflate_deflate_compress(c, source.data(), source.size(), out.data(), out.size());
    if (produced == 0) throw EZCompressionError("error");
    for (size_t done = 0; done < produced;) {
        const size_t piece = std::min<size_t>(produced - done, TRawDeflater::BlockSize);
        WriteOut(out.data() + done, 1, static_cast<int64_t>(piece));
        done += piece;
    }
    return static_cast<int64_t>(produced);
}

// zlib's streaming deflate; `prefix` holds bytes already read (and counted in BytesRead).
int64_t TVexaPack::DeflateStreaming(int64_t& BytesRead, const std::vector<uint8_t>& prefix) {
    // One deflate state serves every entry of a run at one level.
    if (!FDeflater || FDeflater->Level() != FPackLevel)
        FDeflater = std::make_unique<TRawDeflater>(FPackLevel);
    else
        FDeflater->Reset();
    TRawDeflater& deflater = *FDeflater;
    constexpr uInt kBlock = TRawDeflater::BlockSize;
    uint8_t* const in = deflater.InBlock();
    uint8_t* const out = deflater.OutBlock();
    z_stream& zs = deflater.Stream();

    size_t prefixUsed = 0;
    auto nextInput = [&]() -> int64_t {
        if (prefixUsed < prefix.size()) {
            const size_t n = std::min<size_t>(prefix.size() - prefixUsed, kBlock);
            std::memcpy(in, prefix.data() + prefixUsed, n);
            prefixUsed += n;
            return static_cast<int64_t>(n);
        }
        const int64_t n = ReadIn(in, kBlock);
        BytesRead += n;
        return n;
    };

    int64_t written = 0;
    int64_t n = nextInput();
    zs.next_in = in;
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out;
    zs.avail_out = kBlock;
    int flush = Z_NO_FLUSH;
    for (;;) {
        if (zs.avail_in == 0 && flush == Z_NO_FLUSH) {
            n = nextInput();
            zs.next_in = in;
            zs.avail_in = static_cast<uInt>(n);
            if (n == 0) flush = Z_FINISH;
        }
        const int result = deflate(&zs, flush);
        // No progress possible is not a failure: more room or input follows.
        if (result != Z_BUF_ERROR) TRawDeflater::Check(result);
        if (zs.avail_out == 0 || flush == Z_FINISH) {
            const int64_t produced = kBlock - zs.avail_out;
            if (produced > 0) WriteOut(out, 1, produced);
            written += produced;
            zs.next_out = out;
            zs.avail_out = kBlock;
        }
        if (result == Z_STREAM_END) break;
    }
    return written;
}

void TVexaPack::ClearArchiveBit(const std::string& FName) {
    const int attr = FileGetAttr(FName);
    if (attr >= 0) FileSetAttr(FName, attr & ~faArchive);
}

void TVexaPack::ReportShortRead(const std::string& FName, int64_t Expected, int64_t Read) {
    const std::string text = Format(
        "%s became shorter while it was being packed: %lld bytes were expected, %lld "
        "were read. The entry holds the bytes that were read.",
        FName.c_str(), static_cast<long long>(Expected), static_cast<long long>(Read));
    HandleMessage(SHORT_READ, text, FName, MB_OK);
}

// Writes tmpfile_info's local header and, when Reserve is not 0, a block of that many bytes
// that keeps room for a Zip64 block the final header may need.
void TVexaPack::WriteLocalHeader(uint16_t Reserve) {
    TZipHeaderInfo& H = *tmpfile_info;
    H.set_Lextra_field_length(Reserve);
    H.SaveLocalToStream(*zfile);
    if (Reserve == 0) return;
    le::Writer block;
    const auto dataSize = static_cast<uint16_t>(Reserve - EXTRA_BLOCK_HEADER_SIZE);
    block.U16(PADDING_EXTRA_TAG);
    block.U16(dataSize);
    if (dataSize >= 4) {
        block.U16(PADDING_SIGNATURE);
        block.U16(0);
    }
    while (block.size() < Reserve) block.U8(0);
    zfile->WriteBuffer(block.data().data(), static_cast<int64_t>(block.size()));
}

// ---- one entry

bool TVexaPack::PackOneFile(std::string FName) {
    FileBytes = 0;
    TZipHeaderInfo& H = *tmpfile_info;
    const bool folderEntry = EndsWithPathDelim(FName);
    const bool fileRun = !SourceRun();

    // The source is closed (and a spill file removed) on every way out.
    struct SourceCloser {
        TVexaPack& W;
        ~SourceCloser() {
            W.CloseSource();
            W.mfile.reset();
            if (!W.mZipName.empty()) DeleteFile(W.mZipName);
            W.mZipName.clear();
        }
    } closer{*this};

    if (folderEntry) {
        const std::string folder = ExcludeTrailingPathDelimiter(FName);
        const bool exists = fileRun && DirectoryExists(folder);
        TSearchRec rec;
        if (exists && FindFirst(folder, FSearchAttribute, rec) == 0)
            H.set_last_mod_file_date_time(static_cast<uint32_t>(rec.Time));
        else
            H.SetDateTime(Now());
        FindClose(rec);
        H.set_uncompressed_size(0);
        H.set_compressed_size(0);
        H.set_compression_method(METHOD_STORED);
        H.set_internal_file_attributes(0);
        H.set_crc32(0);
        if (exists) H.set_external_file_attributes(ExternalAttributesOf(folder));
    } else if (!fileRun) {
        if (StreamZipping) IFile = ZipStream;
        H.SetDateTime(Now());
    } else {
        if (!FileExists(FName)) {
            if (OnNoSuchFile) OnNoSuchFile(this, FName);
            return false;
        }
        H.set_external_file_attributes(ExternalAttributesOf(FName));
        if (!OpenSourceFile(FName)) return false;
        const int32_t age = FileAge(FName);
        H.set_last_mod_file_date_time(
            static_cast<uint32_t>(age != -1 ? age : DateTimeToFileDate(Now())));
    }

    int64_t sourceSize = 0;
    if (MemZipping)
        sourceSize = MemLen;
    else if (!folderEntry && IFile != nullptr)
        sourceSize = IFile->Size();
    H.set_uncompressed_size(static_cast<uint64_t>(sourceSize));

    if (FStore83Names) FName = ConvertPathNames(FName, cpnShortNames);
    H.set_filename(folderEntry ? std::string() : ExtractFileName(FName));
    H.set_relative_offset(static_cast<uint64_t>(zfile->Position()));
    H.set_internal_file_attributes(0);
    H.set_disk_number_start(CurrentDisk);
    if (FStorePaths) H.set_directory(StoredFolderOf(FName));
    // A folder stored without its path would be an entry without a name.
    if (folderEntry && H.directory().empty()) return false;

    bool retry = false;
    const auto giveUp = [&](TSkipReason reason) {
        if (fileRun && !folderEntry) TotalUncompressedSize -= sourceSize;
        CloseSource();
        if (OnSkippingFile) OnSkippingFile(this, reason, FName, -1, retry);
        return false;
    };
    if (HoldsName(*tmpfiles, H)) return giveUp(srNoOverwrite);
    bool skip = false;
    if (OnStartZip) OnStartZip(this, FName, H, skip);
    if (skip) return giveUp(srSkippedInStartZip);

    const bool encrypted = !FPassword.empty() && !folderEntry;
    if (encrypted) {
        H.set_general_purpose_bit_flag(H.general_purpose_bit_flag() | FLAG_ENCRYPTED);
        H.SetEncryptionStrength(FEncryptStrength);
    }
    const bool multi = MultiMode() != mmNone;
    if (multi && static_cast<int64_t>(H.LocalSize()) >= RoomLeft()) {
        NextPart();
        H.set_disk_number_start(CurrentDisk);
        H.set_relative_offset(0);
    }

    // Room for the Zip64 block the final header needs when the data may reach 4 GiB even
    // though the source is smaller (deflate grows incompressible data a little).
    const bool store = FPackLevel == 0 || InNoCompressList(FName);
    const uint64_t offset = static_cast<uint64_t>(zfile->Position());
    const uint32_t provisionalZip64 =
        LocalZip64BlockSize(H.uncompressed_size(), 0, offset, H.disk_number_start());
    uint16_t reserve = 0;
    if (!folderEntry && WorstCompressedSize(H.uncompressed_size(), store) >= kMarker32)
        reserve = static_cast<uint16_t>(
            LocalZip64BlockSize(H.uncompressed_size(), kMarker32, offset, H.disk_number_start()) -
            provisionalZip64);

    if (multi && !folderEntry) {
        mZipName = MakeTempFileName(TempFolder());
        if (mZipName.empty())
            throw EFCreateError("Cannot create a temporary file in " + TempFolder());
        mfile = std::make_unique<TLFNFileStream>(mZipName, fmCreate, false,
                                                 static_cast<uint32_t>(FBufferedStreamSize));
    } else {
        WriteLocalHeader(reserve);
    }
    if (folderEntry) {
        if (OnEndZip) OnEndZip(this, FName, 0, 0, 0);
        return true;
    }

    TStream& dataOut = multi ? *mfile : *zfile;
    int64_t dataStart = dataOut.Position();
    if (encrypted) {
        PreReadCrc();
        H.set_crc32(~Crc32Val);
        dataStart = dataOut.Position();
        WriteEncryptionHeader();
    }
    Crc32Val = CrcSeed;

    int64_t bytesRead = 0;
    if (store) {
        bytesRead = StoreData();
        H.set_compression_method(METHOD_STORED);
        H.set_internal_file_attributes(0);
    } else {
        DeflateData(bytesRead);
        H.set_compression_method(METHOD_DEFLATED);
    }
    if (!MemZipping && bytesRead < sourceSize) {
        // A read error looks like an early end; a file that is still as long as it was is
        // not one that shrank.
        if (fileRun) {
            TSearchRec rec;
            const bool stillThere = FindFirst(FName, FSearchAttribute, rec) == 0;
            FindClose(rec);
            if (stillThere && rec.Size >= sourceSize)
                throw EReadError(Format("Cannot read %s: %s", FName.c_str(),
                                        SysErrorMessage(GetLastOSError()).c_str()));
        }
        ReportShortRead(FName, sourceSize, bytesRead);
    }
    H.set_uncompressed_size(static_cast<uint64_t>(bytesRead));
    if (encrypted && FEncryptStrength != esPKStandard) WriteAesTrailer();
    H.set_compressed_size(static_cast<uint64_t>(dataOut.Position() - dataStart));
    H.set_crc32(~Crc32Val);

    uint16_t flags = H.general_purpose_bit_flag();
    if (FPackLevel <= 2) flags |= FLAG_FAST_COMPRESSION;
    if (FPackLevel > 7) flags |= FLAG_MAX_COMPRESSION;
    if (encrypted) flags |= FLAG_ENCRYPTED;
    H.set_general_purpose_bit_flag(flags);

    if (multi) {
        CopySpillToParts();
    } else {
        // The final header takes exactly the room of the provisional one.
        const int64_t entryEnd = zfile->Position();
        const int64_t room = static_cast<int64_t>(provisionalZip64) + reserve -
                             LocalZip64BlockSize(H.uncompressed_size(), H.compressed_size(), offset,
                                                 H.disk_number_start());
        if (room != 0 && room < static_cast<int64_t>(EXTRA_BLOCK_HEADER_SIZE))
            throw EVexaPackException(FName + " grew past 4 GiB while it was being packed");
        zfile->Seek(static_cast<int64_t>(offset), soBeginning);
        WriteLocalHeader(static_cast<uint16_t>(room));
        zfile->Seek(entryEnd, soBeginning);
    }

    CloseSource();
    if (FResetArchiveBitOnZip && fileRun) ClearArchiveBit(FName);
    if (OnEndZip)
        OnEndZip(this, FName, static_cast<int64_t>(H.uncompressed_size()),
                 static_cast<int64_t>(H.compressed_size()), zfile->Size());
    return true;
}

}  // namespace vexa

#include "vexa/zip.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>

#include "engine/format/external_attributes.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/one_pass_reader.h"
#include "engine/vexa_pack.h"
#include "support/scope_exit.h"

namespace vexa {

namespace {

class TZipCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vexa.zip"; }
    std::string message(int code) const override {
        switch (static_cast<zip_errc>(code)) {
            case zip_errc::not_an_archive:
                return "not a ZIP archive";
            case zip_errc::no_such_entry:
                return "no such entry";
            case zip_errc::wrong_password:
                return "wrong or missing password";
            case zip_errc::bad_data:
                return "bad data";
            case zip_errc::unsupported_method:
                return "unsupported compression method";
            case zip_errc::io_error:
                return "input/output error";
            case zip_errc::archive_changed:
                return "the archive changed since it was opened";
            case zip_errc::cancelled:
                return "cancelled";
            case zip_errc::invalid_argument:
                return "invalid argument";
        }
        return "unknown ZIP error";
    }
};

// A stream error whose message lacks the system's text gets it.
std::string WithSystemText(const std::string& message, int errorCode) {
    if (errorCode == 0) return message;
    const std::string text = SysErrorMessage(errorCode);
    return message.find(text) == std::string::npos ? message + ": " + text : message;
}

template <typename T>
bool Is(const Exception& e) {
    return dynamic_cast<const T*>(&e) != nullptr;
}

// The engine's exception as the face's, for the archive as a whole.
zip_error Translated(const Exception& e) {
    if (const auto* s = dynamic_cast<const EStreamError*>(&e))
        return {zip_errc::io_error, "", WithSystemText(s->Message(), s->ErrorCode)};
    if (const auto* io = dynamic_cast<const EInOutError*>(&e))
        return {zip_errc::io_error, "", WithSystemText(io->Message(), io->ErrorCode)};
    if (Is<EUserCanceled>(e) || Is<ECanceledUnzipToBuffer>(e))
        return {zip_errc::cancelled, "", e.Message()};
    if (Is<ENotEnoughRoom>(e) || Is<ECantWriteUCF>(e)) return {zip_errc::io_error, "", e.Message()};
    if (Is<ENotAZipFile>(e) || Is<EBadZipFile>(e) || Is<EIncompleteZip>(e))
        return {zip_errc::not_an_archive, "", e.Message()};
    if (Is<EFatalUnzipError>(e) || Is<EZLibError>(e)) return {zip_errc::bad_data, "", e.Message()};
    if (Is<EVexaPackException>(e) || Is<EListError>(e))
        return {zip_errc::invalid_argument, "", e.Message()};
    return {zip_errc::io_error, "", e.Message()};
}

// Every failure of work as a zip_error: the engine's, and a standard stream's or library's.
template <typename F>
auto Guarded(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const zip_error&) {
        throw;
    } catch (const Exception& e) {
        throw Translated(e);
    } catch (const std::system_error& e) {  // std::ios_base::failure, filesystem_error, ...
        throw zip_error(zip_errc::io_error, "", e.what());
    }
}

// A caller's standard stream with its exceptions() mask off while the engine uses it, so
// that its failures come back as counts and states; the mask is put back afterwards.
class TMaskedExceptions {
  public:
    explicit TMaskedExceptions(std::ios& s) : FStream(s), FSaved(s.exceptions()) {
        s.exceptions(std::ios::goodbit);
    }
    ~TMaskedExceptions() {
        try {
            FStream.exceptions(FSaved);
        } catch (const std::ios_base::failure&) {
            // The mask is back; the failure it reports was already answered as a count.
        }
    }
    TMaskedExceptions(const TMaskedExceptions&) = delete;
    TMaskedExceptions& operator=(const TMaskedExceptions&) = delete;

  private:
    std::ios& FStream;
    std::ios::iostate FSaved;
};

// A caller's stream handed to a writer run that deletes what it is given.
class TBorrowedStream final : public TStream {
  public:
    explicit TBorrowedStream(TStream& s) : FStream(s) {}
    int64_t Read(void* buffer, int64_t count) override { return FStream.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override {
        return FStream.Write(buffer, count);
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        return FStream.Seek(offset, origin);
    }
    int64_t GetSize() override { return FStream.Size(); }
    void SetSize(int64_t newSize) override { FStream.SetSize(newSize); }

  private:
    TStream& FStream;
};

// A standard stream as the engine's. Reading and writing keep the stream's state usable
// after a short read at its end; failures come back as short counts, as from a file.
class TStdStream final : public TStream {
  public:
    explicit TStdStream(std::istream& in) : FIn(&in) {}
    explicit TStdStream(std::ostream& out) : FOut(&out) {}
    int64_t Read(void* buffer, int64_t count) override {
        if (FIn == nullptr || count <= 0) return 0;
        const TMaskedExceptions masked(*FIn);
        FIn->read(static_cast<char*>(buffer), count);
        const int64_t got = FIn->gcount();
        if (FIn->eof()) FIn->clear();
        return got;
    }
    int64_t Write(const void* buffer, int64_t count) override {
        if (FOut == nullptr || count <= 0) return 0;
        const TMaskedExceptions masked(*FOut);
        FOut->write(static_cast<const char*>(buffer), count);
        return FOut->good() ? count : 0;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const std::ios_base::seekdir dir = origin == soBeginning ? std::ios_base::beg
                                           : origin == soCurrent ? std::ios_base::cur
                                                                 : std::ios_base::end;
        if (FIn) {
            const TMaskedExceptions masked(*FIn);
            if (offset != 0 || dir != std::ios_base::cur) FIn->seekg(offset, dir);
            return Checked(FIn->tellg());
        }
        const TMaskedExceptions masked(*FOut);
        if (offset != 0 || dir != std::ios_base::cur) FOut->seekp(offset, dir);
        return Checked(FOut->tellp());
    }
    void SetSize(int64_t) override { throw EStreamError("A standard stream cannot be resized"); }

  private:
    static int64_t Checked(std::streampos pos) {
        // A stream already in a failed state also gives -1, so a seek that failed just before ends
        // up here too.
        if (pos == std::streampos(-1)) throw EStreamError("The standard stream cannot seek");
        return static_cast<int64_t>(pos);
    }
    std::istream* FIn = nullptr;
    std::ostream* FOut = nullptr;
};

std::chrono::system_clock::time_point TimePoint(TFileTime t) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(t.Seconds) + nanoseconds(t.Nanoseconds)));
}

// The st_mode of an entry as Unix tools store it: a link only from a Unix host (as extraction
// takes it), a mode without its type completed from the name.
std::uint32_t UnixMode(std::uint16_t versionMadeBy, std::uint32_t external, bool folder) {
    constexpr std::uint16_t kHostUnix = 3;
    const std::uint32_t mode = external >> 16;
    if (HoldsUnixLink(versionMadeBy, external) || HoldsUnixFileMode(external)) return mode;
    if ((versionMadeBy >> 8) != kHostUnix || mode == 0 || (mode & UnixFileTypeMask) != 0) return 0;
    return mode | (folder ? UnixFolder : UnixRegularFile);
}

zip_entry EntryAt(TVexaUnpack& u, int i) {
    zip_entry e;
    e.name = u.FullName(i);
    e.size = static_cast<std::uint64_t>(u.UnCompressedSize(i));
    e.compressed_size = static_cast<std::uint64_t>(u.CompressedSize(i));
    e.crc32 = u.Crc(i);
    e.method = u.CompressMethod(i);
    e.modified = TimePoint(u.ModificationTime(i));
    e.mode = UnixMode(u.VersionMadeBy(i), u.ExternalFileAttributes(i), e.is_directory());
    if (u.FileHasComment(i)) e.comment = u.FileComment(i);
    e.encrypted = u.IsEncrypted(i);
    return e;
}

zip_errc CodeOf(TEntryFailureKind kind) {
    switch (kind) {
        case efBadPassword:
            return zip_errc::wrong_password;
        case efUnsupportedMethod:
            return zip_errc::unsupported_method;
        case efTarget:
            return zip_errc::io_error;
        case efBadData:
            break;
    }
    return zip_errc::bad_data;
}

}  // namespace

const std::error_category& zip_category() noexcept {
    static const TZipCategory category;
    return category;
}

std::error_code make_error_code(zip_errc code) noexcept {
    return {static_cast<int>(code), zip_category()};
}

zip_error::zip_error(zip_errc code, std::string entry, std::string reason)
    : std::system_error(make_error_code(code)),
      FEntry(std::move(entry)),
      FReason(std::move(reason)),
      FWhat(FEntry.empty() ? FReason : FEntry + ": " + FReason) {}

// ---- reading

namespace {

// One reader's way into the opened archive: a position of its own over the shared
// descriptor, read at offsets, so that readers on other threads never move it. The size is
// the one the file had when it was opened: a file cut short since reads short.
class TArchiveView final : public THandleStream {
  public:
    TArchiveView(THandle file, int64_t size) : THandleStream(file), FSize(size) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t want = std::min(count, FSize - FPosition);
        if (want <= 0) return 0;
        const int64_t got = std::max<int64_t>(FileReadAt(Handle(), buffer, want, FPosition), 0);
        FPosition += got;
        return got;
    }
    int64_t Write(const void*, int64_t) override {
        throw EStreamError("The archive is open for reading only");
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t from = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
        if (from + offset < 0) throw EStreamError("Seek before the start of the archive");
        FPosition = from + offset;
        return FPosition;
    }
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t) override { throw EStreamError("The archive is open for reading only"); }

  private:
    int64_t FSize;
    int64_t FPosition = 0;
};

// The same directory, entry by entry, as far as a reader can tell from its listing.
bool SameDirectory(TVexaUnpack& u, const std::vector<zip_entry>& entries) {
    if (u.Count() != static_cast<int>(entries.size())) return false;
    for (int i = 0; i < u.Count(); ++i) {
        const zip_entry& e = entries[static_cast<size_t>(i)];
        if (u.FullName(i) != e.name || u.Crc(i) != e.crc32 ||
            static_cast<std::uint64_t>(u.CompressedSize(i)) != e.compressed_size)
            return false;
    }
    return true;
}

[[noreturn]] void RaiseChanged() {
    throw zip_error(zip_errc::archive_changed, "",
                    "the archive was changed or cut short after it was opened");
}

}  // namespace

// Readers over the archive, one per read at a time: a component keeps decoding state, so
// one is never used by two reads at once. Over a file, idle ones wait in a pool and another
// is made when all are busy; over a caller's stream, the one component takes turns.
class zip_reader::TSource {
  public:
    struct TLoaded {
        std::unique_ptr<TStream> View;  // outlives Unpack, which reads it
        TVexaUnpack Unpack;
    };

    TSource(const std::filesystem::path& archive, std::string password)
        : FPassword(std::move(password)) {
        Guarded([&] {
            FFile = TFileStream::OpenRegular(archive.string(), fmOpenRead | fmShareDenyNone);
        });
        FOpened = FileFactsOfHandle(FFile->Handle());
    }
    TSource(TStream& archive, std::string password, std::unique_ptr<TStream> adapter = {})
        : FPassword(std::move(password)), FAdapter(std::move(adapter)), FStream(&archive) {}

    class TLease {
      public:
        TLease(TSource& owner, std::unique_ptr<TLoaded> loaded)
            : FOwner(&owner), FLoaded(std::move(loaded)) {}
        TLease(TSource& owner, std::unique_lock<std::mutex> turn)
            : FOwner(&owner), FTurn(std::move(turn)) {}
        TLease(TLease&&) noexcept = default;
        TLease& operator=(TLease&&) = delete;
        ~TLease() {
            if (FLoaded) FOwner->GiveBack(std::move(FLoaded));
        }
        TVexaUnpack& Unpack() const { return FLoaded ? FLoaded->Unpack : FOwner->FOnly->Unpack; }

      private:
        TSource* FOwner;
        std::unique_ptr<TLoaded> FLoaded;
        std::unique_lock<std::mutex> FTurn;
    };

    // The directory as first read; the component that read it is the first one lent.
    std::vector<zip_entry> ReadDirectory() {
        std::unique_ptr<TLoaded> first = Load();
        std::vector<zip_entry> entries;
        TVexaUnpack& u = first->Unpack;
        Guarded([&] {
            entries.reserve(static_cast<size_t>(u.Count()));
            for (int i = 0; i < u.Count(); ++i) entries.push_back(EntryAt(u, i));
        });
        if (FStream)
            FOnly = std::move(first);
        else
            FIdle.push_back(std::move(first));
        return entries;
    }

    // A component to read with; one made now reads the directory again from the opened file
    // and must find the one the reader lists.
    TLease Borrow(const std::vector<zip_entry>& entries) {
        if (FStream) return {*this, std::unique_lock(FTurns)};
        CheckUnchanged();
        {
            const std::lock_guard lock(FPool);
            if (!FIdle.empty()) {
                std::unique_ptr<TLoaded> idle = std::move(FIdle.back());
                FIdle.pop_back();
                return {*this, std::move(idle)};
            }
        }
        std::unique_ptr<TLoaded> made;
        try {
            made = Load();
        } catch (const zip_error&) {
            CheckUnchanged();
            throw;
        }
        if (!SameDirectory(made->Unpack, entries)) RaiseChanged();
        return {*this, std::move(made)};
    }

    // archive_changed when the opened file is no longer as it was (a caller's stream is the
    // caller's to keep still).
    void CheckUnchanged() const {
        if (FFile == nullptr) return;
        // Not the change time: the rename that replaces the archive moves it on the old file.
        const TFileFacts now = FileFactsOfHandle(FFile->Handle());
        if (now.Size != FOpened.Size || now.ModifiedNs != FOpened.ModifiedNs) RaiseChanged();
    }

    // After a run: archive_changed when the opened file moved (no byte it read is to be
    // trusted then), or when a run that failed finds the directory no longer the one listed
    // (a rewrite within one tick of the clock keeps the time).
    void JudgeRun(bool failed, const std::vector<zip_entry>& entries) {
        CheckUnchanged();
        if (!failed || FFile == nullptr) return;
        std::unique_ptr<TLoaded> fresh;
        try {
            fresh = Load();
        } catch (const zip_error&) {
            RaiseChanged();
        }
        if (!SameDirectory(fresh->Unpack, entries)) RaiseChanged();
    }

  private:
    std::unique_ptr<TLoaded> Load() {
        auto loaded = std::make_unique<TLoaded>();
        TStream* archive = FStream;
        if (FFile) {
            loaded->View = std::make_unique<TArchiveView>(FFile->Handle(), FOpened.Size);
            archive = loaded->View.get();
        }
        TVexaUnpack& u = loaded->Unpack;
        u.SetArchiveStream(archive);
        u.SetPassword(FPassword);
        u.SetDoProcessMessages(false);
        // No directory means no archive here (and no set to ask parts of).
        u.OnInCompleteZip = [](TVexaUnpack*, TIncompleteZipMode& mode) { mode = izAssumeNotAZip; };
        Guarded([&] { u.ReadZip(); });
        return loaded;
    }
    void GiveBack(std::unique_ptr<TLoaded> loaded) {
        const std::lock_guard lock(FPool);
        FIdle.push_back(std::move(loaded));
    }

    std::string FPassword;
    std::unique_ptr<TFileStream> FFile;  // the archive opened by name, or else:
    TFileFacts FOpened;
    std::unique_ptr<TStream> FAdapter;  // over a standard stream; outlives the components
    TStream* FStream = nullptr;         // the caller's
    std::unique_ptr<TLoaded> FOnly;     // the component over it
    std::mutex FTurns;
    std::mutex FPool;
    std::vector<std::unique_ptr<TLoaded>> FIdle;
};

zip_reader::zip_reader(const std::filesystem::path& archive, std::string password)
    : FSource(std::make_unique<TSource>(archive, std::move(password))),
      FEntries(FSource->ReadDirectory()) {}

zip_reader::zip_reader(TStream& archive, std::string password)
    : FSource(std::make_unique<TSource>(archive, std::move(password))),
      FEntries(FSource->ReadDirectory()) {}

zip_reader::zip_reader(std::istream& archive, std::string password) {
    auto adapter = std::make_unique<TStdStream>(archive);
    TStream& stream = *adapter;
    FSource = std::make_unique<TSource>(stream, std::move(password), std::move(adapter));
    FEntries = FSource->ReadDirectory();
}

// Defaulted here because the header only declares TVexaUnpack, and deleting it needs the full
// type.
zip_reader::~zip_reader() = default;
zip_reader::zip_reader(zip_reader&&) noexcept = default;
zip_reader& zip_reader::operator=(zip_reader&&) noexcept = default;

// Case matters, and of several entries with one name the first is returned. The pointer leads into
// FEntries, which stays unchanged after Load().
const zip_entry* zip_reader::find(std::string_view name) const {
    for (const zip_entry& e : FEntries)
        if (e.name == name) return &e;
    return nullptr;
}

namespace {

// The failure of a run that did not deliver what was asked. A run that failed while the file
// changed under it failed because of that.
[[noreturn]] void RaiseFailure(const TVexaUnpack& u, std::string_view name) {
    if (u.FailedEntryCount() > 0) {
        const TEntryFailure& f = u.FirstFailedEntry();
        throw zip_error(CodeOf(f.Kind), f.Name, f.Reason);
    }
    throw zip_error(zip_errc::bad_data, std::string(name), "not extracted");
}

}  // namespace

void zip_reader::read(std::string_view name, TStream& out) const {
    const zip_entry* entry = find(name);
    if (entry == nullptr)
        throw zip_error(zip_errc::no_such_entry, std::string(name), "no such entry");
    // By position: a name is never taken for a pattern here.
    const auto index = static_cast<int>(entry - FEntries.data());
    const TSource::TLease lease = FSource->Borrow(FEntries);
    TVexaUnpack& u = lease.Unpack();
    int done = 0;
    try {
        done = Guarded([&] { return u.UnZipToStreamByIndex(&out, index); });
    } catch (const zip_error&) {
        FSource->JudgeRun(true, FEntries);
        throw;
    }
    // Bytes read while the file changed may belong to anything: they are not given out.
    const bool failed = done != 1 || u.FailedEntryCount() > 0;
    FSource->JudgeRun(failed, FEntries);
    if (failed) RaiseFailure(u, name);
}

void zip_reader::read(std::string_view name, std::ostream& out) const {
    TStdStream adapter(out);
    read(name, adapter);
}

namespace {

// The caller's vector as a stream the entry is written into: its bytes are not copied again.
class TByteVectorStream final : public TStream {
  public:
    explicit TByteVectorStream(std::vector<std::byte>& bytes) : FBytes(bytes) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override {
        if (count <= 0) return 0;
        const auto end = static_cast<size_t>(FPosition + count);
        if (end > FBytes.size()) FBytes.resize(end);
        std::memcpy(FBytes.data() + FPosition, buffer, static_cast<size_t>(count));
        FPosition += count;
        return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t from = origin == soBeginning ? 0
                             : origin == soCurrent ? FPosition
                                                   : static_cast<int64_t>(FBytes.size());
        FPosition = std::max<int64_t>(from + offset, 0);
        return FPosition;
    }
    int64_t GetSize() override { return static_cast<int64_t>(FBytes.size()); }
    void SetSize(int64_t size) override {
        FBytes.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
        FPosition = std::min(FPosition, size);
    }

  private:
    std::vector<std::byte>& FBytes;
    int64_t FPosition = 0;
};

}  // namespace

std::vector<std::byte> zip_reader::read(std::string_view name) const {
    std::vector<std::byte> bytes;
    // Room for what the directory declares, within reason (it may be false): no growth, so
    // no second copy, for all but the largest entries.
    constexpr std::uint64_t kTrustedSize = std::uint64_t{1} << 30;
    if (const zip_entry* entry = find(name); entry != nullptr)
        bytes.reserve(static_cast<size_t>(std::min(entry->size, kTrustedSize)));
    TByteVectorStream out(bytes);
    read(name, out);
    return bytes;
}

void zip_reader::extract_all(const std::filesystem::path& destination) const {
    const TSource::TLease lease = FSource->Borrow(FEntries);
    TVexaUnpack& u = lease.Unpack();
    u.SetDestDir(destination.string());
    u.SetDoAll(true);
    u.SetRecreateDirs(true);
    u.SetOverwriteMode(Always);
    u.SetRetainAttributes(true);
    // The component goes back to reading one entry at a time when it is lent again.
    const TScopeExit reset([&] { u.SetDoAll(false); });
    try {
        Guarded([&] { u.UnZip(); });
    } catch (const zip_error&) {
        FSource->JudgeRun(true, FEntries);
        throw;
    }
    FSource->JudgeRun(u.FailedEntryCount() > 0, FEntries);
    if (u.FailedEntryCount() > 0) RaiseFailure(u, "");
}

// ---- reading in one pass

namespace {

// The bytes of an entry read in one pass, into the caller's stream as they come.
class TStreamedTarget final : public TEntryTarget {
  public:
    explicit TStreamedTarget(TStream& out) : FOut(out) {}
    void Write(std::span<const uint8_t> bytes) override {
        if (FOut.Write(bytes.data(), static_cast<int64_t>(bytes.size())) !=
            static_cast<int64_t>(bytes.size()))
            throw ECantWriteUCF("The entry's bytes could not be written to the stream");
    }

  private:
    TStream& FOut;
};

zip_entry StreamedEntry(const TOnePassEntry& e) {
    zip_entry z;
    z.name = e.Name;
    z.size = e.UncompressedSize;
    z.compressed_size = e.CompressedSize;
    z.crc32 = e.Crc;
    z.method = e.Method;
    z.modified = TimePoint(e.Modified);
    z.encrypted = e.Encrypted;
    return z;
}

// Only a stream's first bytes tell whether it is an archive at all: what stops making sense
// after them is damaged data.
template <typename F>
auto GuardedStream(bool atStart, F&& work) -> decltype(work()) {
    try {
        return Guarded(work);
    } catch (const zip_error& e) {
        if (atStart || e.code() != zip_errc::not_an_archive) throw;
        throw zip_error(zip_errc::bad_data, e.entry(), e.reason());
    }
}

zip_errc CodeOf(const TEntryVerdict& verdict) {
    if (verdict.Fault == TEntryFault::BadPassword) return zip_errc::wrong_password;
    if (verdict.Fault == TEntryFault::BadData &&
        verdict.Decoded.Error == TDataError::UnsupportedMethod)
        return zip_errc::unsupported_method;
    return zip_errc::bad_data;
}

}  // namespace

zip_stream_reader::zip_stream_reader(TStream& archive, std::string password)
    : FReader(std::make_unique<TOnePassReader>(archive)) {
    FReader->SetPassword(password);
}

zip_stream_reader::zip_stream_reader(std::istream& archive, std::string password)
    : FArchiveAdapter(std::make_unique<TStdStream>(archive)),
      FReader(std::make_unique<TOnePassReader>(*FArchiveAdapter)) {
    FReader->SetPassword(password);
}

zip_stream_reader::~zip_stream_reader() = default;
zip_stream_reader::zip_stream_reader(zip_stream_reader&&) noexcept = default;
zip_stream_reader& zip_stream_reader::operator=(zip_stream_reader&&) noexcept = default;

const zip_entry* zip_stream_reader::next() {
    if (FFinished) return nullptr;
    FCanRead = false;
    const TOnePassEntry* e =
        GuardedStream(FReader->Position() == 0, [&] { return FReader->Next(); });
    if (e == nullptr) {
        FFinished = true;
        GuardedStream(false, [&] { FReader->Finish(); });
        return nullptr;
    }
    FCurrent = e;
    FEntry = StreamedEntry(*e);
    FCanRead = true;
    return &FEntry;
}

void zip_stream_reader::read(TStream& out) {
    if (!std::exchange(FCanRead, false))
        throw zip_error(zip_errc::invalid_argument, FEntry.name,
                        "no entry to read: next() gives one, whose bytes are read once");
    TStreamedTarget target(out);
    const TEntryVerdict verdict = GuardedStream(false, [&] { return FReader->Read(target, {}); });
    // The sizes of an entry with a data descriptor are known now.
    FEntry = StreamedEntry(*FCurrent);
    if (!verdict.Good()) throw zip_error(CodeOf(verdict), FEntry.name, verdict.Reason());
}

void zip_stream_reader::read(std::ostream& out) {
    TStdStream adapter(out);
    read(adapter);
}

std::vector<std::byte> zip_stream_reader::read() {
    TMemoryStream out;
    read(out);
    const auto* bytes = reinterpret_cast<const std::byte*>(out.Data().data());
    return {bytes, bytes + out.Data().size()};
}

// ---- writing

struct zip_writer::TAddition {
    std::string Name;
    std::filesystem::path File;  // a file, or else:
    // Set even for an empty buffer, which is how Open() tells that from a file.
    std::shared_ptr<const std::vector<uint8_t>> Bytes;
    TStream* Stream = nullptr;          // the caller's
    std::istream* StdStream = nullptr;  // the caller's
    // Filled by add_file() alone; commit() takes the header's time and permissions from it.
    std::optional<TSearchRec> Seen;

    // Makes a new stream on each call, owned by the one who asks. The first source that is set
    // wins, and a file is what remains when none is.
    std::unique_ptr<TStream> Open() const {
        if (Stream) return std::make_unique<TBorrowedStream>(*Stream);
        if (StdStream) return std::make_unique<TStdStream>(*StdStream);
        if (Bytes) {
            auto s = std::make_unique<TMemoryStream>();
            s->WriteBuffer(Bytes->data(), static_cast<int64_t>(Bytes->size()));
            // Writing left the position at the end, where a reader would find nothing.
            s->SetPosition(0);
            return s;
        }
        return TFileStream::OpenRegular(File.string(), fmOpenRead | fmShareDenyNone);
    }
};

zip_writer::zip_writer(std::filesystem::path archive) : FArchive(std::move(archive)) {}
zip_writer::zip_writer(std::ostream& out) : FOutput(std::make_unique<TStdStream>(out)) {}
zip_writer::~zip_writer() = default;
zip_writer::zip_writer(zip_writer&&) noexcept = default;
zip_writer& zip_writer::operator=(zip_writer&&) noexcept = default;

void zip_writer::Add(TAddition a) {
    for (const TAddition& b : FAdditions)
        if (b.Name == a.Name) throw zip_error(zip_errc::invalid_argument, a.Name, "added twice");
    if (a.Name.empty()) throw zip_error(zip_errc::invalid_argument, "", "an addition needs a name");
    FAdditions.push_back(std::move(a));
}

zip_writer& zip_writer::add_file(const std::filesystem::path& source, std::string name) {
    TAddition a;
    a.Name = std::move(name);
    a.File = source;
    TSearchRec rec;
    if (const int error = FindFirst(source.string(), faAnyFile & ~faDirectory, rec); error != 0)
        throw zip_error(zip_errc::io_error, a.Name,
                        "cannot find " + source.string() + ": " + SysErrorMessage(error));
    rec.FindHandle.reset();
    a.Seen = rec;
    Add(std::move(a));
    return *this;
}

zip_writer& zip_writer::add_buffer(std::string name, std::span<const std::byte> data) {
    TAddition a;
    a.Name = std::move(name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    a.Bytes = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + data.size());
    Add(std::move(a));
    return *this;
}

zip_writer& zip_writer::add_stream(std::string name, TStream& data) {
    TAddition a;
    a.Name = std::move(name);
    // Only the address is kept, so the stream must live until commit() succeeds, through any
    // retries.
    a.Stream = &data;
    Add(std::move(a));
    return *this;
}

zip_writer& zip_writer::add_stream(std::string name, std::istream& data) {
    TAddition a;
    a.Name = std::move(name);
    a.StdStream = &data;
    Add(std::move(a));
    return *this;
}

zip_writer& zip_writer::add_folder(const std::filesystem::path& folder, std::string prefix) {
    std::vector<std::filesystem::path> files;
    try {
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
            if (item.is_regular_file()) files.push_back(item.path());
    } catch (const std::filesystem::filesystem_error& e) {
        throw zip_error(zip_errc::io_error, "", e.what());
    }
    for (const std::filesystem::path& file : files)
        add_file(file, prefix + file.lexically_relative(folder).generic_string());
    return *this;
}

zip_writer& zip_writer::level(int level) {
    FLevel = level;
    return *this;
}

zip_writer& zip_writer::password(std::string password, bool aes) {
    FPassword = std::move(password);
    FAes = aes;
    return *this;
}

void zip_writer::commit() {
    if (FAdditions.empty()) return;
    TVexaPack pack;
    pack.SetDoProcessMessages(false);
    pack.SetOEMConvert(oemUtf8Names);
    pack.SetStoreIncompressible(true);
    if (FOutput)
        pack.SetOnePassOutput(FOutput.get());
    else
        pack.SetZipName(FArchive.string());
    pack.SetStorePaths(true);
    pack.SetPackLevel(FLevel);
    pack.SetPassword(FPassword);
    pack.SetEncryptStrength(FAes ? esAES256 : esPKStandard);
    // One run: the first addition starts it, the others follow through OnGetNextStream; a
    // file's time and permissions go into its header as it starts.
    size_t next = 1;
    pack.OnGetNextStream = [&](TVexaPack*, TStream*& stream, std::string& name) {
        if (next == FAdditions.size()) return;
        stream = FAdditions[next].Open().release();
        name = FAdditions[next++].Name;
    };
    pack.OnStartZip = [&](TVexaPack*, const std::string& name, TZipHeaderInfo& header, bool&) {
        const auto a = std::find_if(FAdditions.begin(), FAdditions.end(),
                                    [&](const TAddition& b) { return b.Name == name; });
        if (a == FAdditions.end() || !a->Seen) return;
        header.SetModificationTime(a->Seen->MTime);
        header.set_external_file_attributes(static_cast<uint32_t>(a->Seen->Attr & 0xFF) |
                                            (a->Seen->Mode << 16));
    };
    Guarded([&] {
        const int added = pack.ZipFromStream(FAdditions.front().Open(), FAdditions.front().Name);
        if (added != static_cast<int>(FAdditions.size()))
            throw zip_error(zip_errc::io_error, "",
                            std::to_string(FAdditions.size() - static_cast<size_t>(added)) +
                                " of the additions were not written");
    });
    FAdditions.clear();
}

}  // namespace vexa

// A plain C++ face over the reader and writer components: open an archive and read its
// entries as values, or batch additions and write an archive in one pass. Every failure is a
// zip_error that carries a zip_errc code, the entry and the reason; nothing is left for the
// caller to free. The components (engine/vexa_unpack.h, engine/vexa_pack.h) stay for everything
// else: events, multi-part sets, updates in place, and so on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace vexa {

class TOnePassReader;
struct TOnePassEntry;
class TStream;

// One entry as the archive describes it.
struct zip_entry {
    std::string name;  // the stored name, '/' between folders; a folder's ends in '/'
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated, 12 bzip2, ...
    // UTC: the entry's NTFS or extended timestamp when it has one, else its DOS time read as
    // local time.
    std::chrono::system_clock::time_point modified;
    // Unix st_mode bits, file type included (a mode stored without a type gets the one the
    // name implies); 0 when the archive stores none for the entry.
    std::uint32_t mode = 0;
    std::string comment;
    bool encrypted = false;

    bool is_directory() const { return !name.empty() && name.back() == '/'; }
    bool is_symlink() const { return (mode & 0170000) == 0120000; }
};

// What kind of failure a zip_error is; compare e.code() with these.
enum class zip_errc {
    not_an_archive = 1,  // no directory to be found, or one that cannot be true
    no_such_entry,
    wrong_password,  // an encrypted entry and no password, or one that does not fit
    bad_data,        // damaged data: CRC, size or authentication mismatch, invalid stream
    unsupported_method,
    io_error,         // reading or writing a file or a stream failed (the reason says why)
    archive_changed,  // the archive was replaced or cut short after it was opened
    cancelled,
    invalid_argument,  // a request the face or the engine refuses (a name taken twice, ...)
};

const std::error_category& zip_category() noexcept;
std::error_code make_error_code(zip_errc code) noexcept;

// What went wrong, and with which entry ("" when the archive as a whole failed). what() is
// "entry: reason" (or the reason alone).
class zip_error : public std::system_error {
  public:
    zip_error(zip_errc code, std::string entry, std::string reason);
    const std::string& entry() const noexcept { return FEntry; }
    const std::string& reason() const noexcept { return FReason; }
    const char* what() const noexcept override { return FWhat.c_str(); }

  private:
    std::string FEntry;
    std::string FReason;
    std::string FWhat;
};

// Reading is safe from any number of threads at once on one reader: every member below is
// const, and each read has its own decoding state. A reader over a path keeps the file it
// opened (one descriptor, read at offsets) and never reads its directory again: the bytes a
// read gives always belong to the entry named. A file renamed over that path later (zip -d,
// a zip_writer commit) is not seen, and the archive as opened is read to the end; a change
// to the opened file itself (another size or modification time, or a read that fails and
// finds a directory there other than the one listed) fails the read with
// zip_errc::archive_changed. A reader over a caller's stream has one position to share: its
// reads take turns.
class zip_reader {
  public:
    // Reads the archive's directory; zip_error when it is no archive or cannot be read.
    explicit zip_reader(const std::filesystem::path& archive, std::string password = {});
    // The same over a stream of the caller's, which must outlive the reader and be left to
    // it; a standard stream must be able to seek.
    explicit zip_reader(TStream& archive, std::string password = {});
    explicit zip_reader(std::istream& archive, std::string password = {});
    ~zip_reader();
    zip_reader(zip_reader&&) noexcept;
    zip_reader& operator=(zip_reader&&) noexcept;

    // In the archive's order.
    const std::vector<zip_entry>& entries() const { return FEntries; }
    // The entry of exactly this name, or nullptr.
    const zip_entry* find(std::string_view name) const;

    // The entry's bytes, checked (CRC, size, authentication); zip_error naming the entry
    // when it is missing, damaged, or needs another password.
    std::vector<std::byte> read(std::string_view name) const;
    void read(std::string_view name, TStream& out) const;
    void read(std::string_view name, std::ostream& out) const;

    // Every entry below destination (created as needed; existing files are replaced). Every
    // entry that can be extracted is; then zip_error names the first that could not.
    void extract_all(const std::filesystem::path& destination) const;

  private:
    class TSource;  // the opened archive and the readers over it

    std::unique_ptr<TSource> FSource;
    std::vector<zip_entry> FEntries;
};

// An archive read in one pass from a stream that cannot seek (a pipe, a socket): the entries
// in stored order, each with its bytes and verdict, then the central directory, checked
// against what was read. An entry is known from its local header only: its comment and mode,
// which only the directory holds, stay empty, and an entry with a data descriptor has its
// sizes and CRC only once its bytes are read.
class zip_stream_reader {
  public:
    // The stream must outlive the reader; nothing is read before next().
    explicit zip_stream_reader(TStream& archive, std::string password = {});
    explicit zip_stream_reader(std::istream& archive, std::string password = {});
    ~zip_stream_reader();
    zip_stream_reader(zip_stream_reader&&) noexcept;
    zip_stream_reader& operator=(zip_stream_reader&&) noexcept;

    // The next entry (the one before is skipped unless it was read); nullptr after the last,
    // once the directory has been read and found to list exactly the entries read (bad_data
    // when it does not). not_an_archive when the stream does not start as an archive.
    const zip_entry* next();
    // The current entry's bytes, once: zip_error naming it (bad_data, wrong_password, ...)
    // after they are through when they fail their checks; what out got then is not to be
    // trusted. A failed entry does not end the archive: next() goes on.
    std::vector<std::byte> read();
    void read(TStream& out);
    void read(std::ostream& out);

  private:
    std::unique_ptr<TStream> FArchiveAdapter;  // over a standard stream; outlives FReader
    std::unique_ptr<TOnePassReader> FReader;
    const TOnePassEntry* FCurrent = nullptr;  // FReader's, until the next entry
    zip_entry FEntry;
    bool FCanRead = false;
    bool FFinished = false;
};

class zip_writer {
  public:
    // Nothing is written before commit(). An archive of that name already there is
    // updated: its entries stay unless an addition has the same name.
    explicit zip_writer(std::filesystem::path archive);
    // The archive goes into out as it is written, in one pass (data descriptors, Zip64 ones
    // when needed), so out need not seek; out must outlive commit(). A failed commit() may
    // have written part of an archive; a second one writes another archive after the first.
    explicit zip_writer(std::ostream& out);
    ~zip_writer();
    zip_writer(zip_writer&&) noexcept;
    zip_writer& operator=(zip_writer&&) noexcept;

    // name: the stored name ('/' between folders), written as it is when ASCII, else in UTF-8
    // with flag bit 11. A file keeps its time and permissions.
    zip_writer& add_file(const std::filesystem::path& source, std::string name);
    // The bytes are copied now.
    zip_writer& add_buffer(std::string name, std::span<const std::byte> data);
    // Read at commit(), from its start; the stream stays the caller's.
    zip_writer& add_stream(std::string name, TStream& data);
    zip_writer& add_stream(std::string name, std::istream& data);
    // Every regular file below folder, stored as prefix + its path relative to folder.
    zip_writer& add_folder(const std::filesystem::path& folder, std::string prefix = {});

    // 0 (store) .. 9; 6 by default. At any level, data deflate would not make smaller are
    // stored.
    zip_writer& level(int level);
    zip_writer& password(std::string password, bool aes = true);

    // Writes every addition in one pass (the archive takes its name only when complete);
    // zip_error on failure, and the additions stay for another try.
    void commit();

  private:
    struct TAddition;
    void Add(TAddition a);  // names are unique and not empty

    std::filesystem::path FArchive;
    std::unique_ptr<TStream> FOutput;  // over the caller's ostream, else the archive is FArchive
    std::vector<TAddition> FAdditions;
    int FLevel = 6;
    std::string FPassword;
    bool FAes = true;
};

}  // namespace vexa

namespace std {
template <>
struct is_error_code_enum<vexa::zip_errc> : true_type {};
}  // namespace std

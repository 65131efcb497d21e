// Little-endian encoding of the archive's fixed records, byte by byte, so that no host struct
// layout or alignment ever leaks into the file format.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vexa::le {

inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sequential reader over a byte range; reading past the end sets ok() false and yields zeros,
// so a parser can read a whole record and check once.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : FBytes(bytes) {}
    uint8_t U8() { return Take(1) ? FBytes[FPos - 1] : 0; }
    uint16_t U16() { return Take(2) ? GetU16(&FBytes[FPos - 2]) : 0; }
    uint32_t U32() { return Take(4) ? GetU32(&FBytes[FPos - 4]) : 0; }
    uint64_t U64() { return Take(8) ? GetU64(&FBytes[FPos - 8]) : 0; }
    // One integer field of T's width.
    template <typename T>
    T Get() {
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(U8());
        else if constexpr (sizeof(T) == 2)
            return static_cast<T>(U16());
        else if constexpr (sizeof(T) == 4)
            return static_cast<T>(U32());
        else
            return static_cast<T>(U64());
    }
    std::span<const uint8_t> Bytes(size_t n) {
        return Take(n) ? FBytes.subspan(FPos - n, n) : std::span<const uint8_t>();
    }
    void Skip(size_t n) { Take(n); }
    size_t Position() const { return FPos; }
    size_t Remaining() const { return FBytes.size() - FPos; }
    bool ok() const { return FOk; }

  private:
    bool Take(size_t n) {
        if (!FOk || n > FBytes.size() - FPos) {
            FOk = false;
            return false;
        }
        FPos += n;
        return true;
    }
    std::span<const uint8_t> FBytes;
    size_t FPos = 0;
    bool FOk = true;
};

// Appending writer into a byte vector.
class Writer {
  public:
    void U8(uint8_t v) { FBytes.push_back(v); }
    void U16(uint16_t v) { Append(v, 2); }
    void U32(uint32_t v) { Append(v, 4); }
    void U64(uint64_t v) { Append(v, 8); }
    template <typename T>
    void Put(T v) {
        Append(static_cast<uint64_t>(v), static_cast<int>(sizeof(T)));
    }
    void Bytes(std::span<const uint8_t> b) { FBytes.insert(FBytes.end(), b.begin(), b.end()); }
    void Bytes(std::string_view s) { FBytes.insert(FBytes.end(), s.begin(), s.end()); }
    const std::vector<uint8_t>& data() const { return FBytes; }
    std::vector<uint8_t>& data() { return FBytes; }
    size_t size() const { return FBytes.size(); }

  private:
    void Append(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) FBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> FBytes;
};

// A fixed record lists its fields once, in disk order, in a static EachField(record, visit);
// these two walk that list to decode and encode it.
template <typename Record>
bool DecodeFields(Record& record, std::span<const uint8_t> bytes) {
    Reader r(bytes);
    Record::EachField(
        record, [&r](auto& field) { field = r.Get<std::remove_reference_t<decltype(field)>>(); });
    return r.ok();
}

template <typename Record>
void EncodeFields(const Record& record, Writer& out) {
    Record::EachField(record, [&out](const auto& field) { out.Put(field); });
}

// The bytes a record's fields take on disk, counted from its field list at compile time.
template <typename Record>
constexpr size_t FieldBytes() {
    size_t total = 0;
    Record record{};
    Record::EachField(record, [&total](const auto& field) { total += sizeof(field); });
    return total;
}

// A fixed size that is not the fields' total would cut or pad the record: refused at compile
// time.
template <size_t N, typename Record>
std::array<uint8_t, N> EncodeFields(const Record& record) {
    static_assert(FieldBytes<Record>() == N, "record size differs from its fields' total");
    Writer w;
    EncodeFields(record, w);
    std::array<uint8_t, N> bytes{};
    std::copy_n(w.data().begin(), N, bytes.begin());
    return bytes;
}

// A record that also names its SIZE is coded whole by these: the size rule has this one home.
// False when fewer than SIZE bytes are given; a signature is the caller's to check.
template <typename Record>
bool DecodeRecord(Record& record, std::span<const uint8_t> bytes) {
    static_assert(FieldBytes<Record>() == Record::SIZE, "record size differs from its fields");
    return bytes.size() >= Record::SIZE && DecodeFields(record, bytes.first(Record::SIZE));
}

template <typename Record>
Record DecodedRecord(std::span<const uint8_t, Record::SIZE> bytes) {
    Record record;
    DecodeRecord(record, bytes);
    return record;
}

template <typename Record>
std::array<uint8_t, Record::SIZE> EncodeRecord(const Record& record) {
    return EncodeFields<Record::SIZE>(record);
}

}  // namespace vexa::le

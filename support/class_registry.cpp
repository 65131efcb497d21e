/*
 * Keeps class records sorted by name and uses them to write objects to a stream and read them
 * back. StoreObject writes a length byte and the UTF-16LE class name, then lets the record's store
 * routine add the contents; LoadObject reads the same layout, finds the record, creates the object
 * and lets the load routine fill it. Both need the class registered beforehand. The registry takes
 * no lock.
 */
#include "support/class_registry.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"
#include "support/exceptions.h"

namespace vexa {

namespace {

// An object record gives the name's byte length in one byte.
constexpr size_t kMaxNameBytes = 254;

// Characters from U+10000 up take two units: U+1F600 leaves v = 0xF600, giving D83D and DE00,
// stored as 3D D8 00 DE.
std::string Utf16LeOf(std::string_view utf8) {
    std::string out;
    auto put = [&out](uint32_t unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    };
    for (char32_t c : Utf8ToU32(utf8)) {
        if (c >= 0x10000) {
            const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(static_cast<uint32_t>(c));
        }
    }
    return out;
}

// An odd last byte is ignored. A surrogate without its partner is passed on as it is, and
// U32ToUtf8 turns it into U+FFFD.
std::string Utf8OfUtf16Le(std::string_view bytes) {
    std::u32string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t unit = static_cast<unsigned char>(bytes[i]) |
                        (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low =
                static_cast<unsigned char>(bytes[i + 2]) |
                (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        text.push_back(unit);
    }
    return U32ToUtf8(text);
}

// Must order names just as the equality tests after each lower_bound do; with another comparison
// the binary search would miss records.
bool NameLess(const tRegisterRec& rec, std::string_view name) {
    return CompareTextAscii(rec.Obj, name) < 0;
}

}  // namespace

TClassRegistry& TClassRegistry::Instance() {
    static TClassRegistry registry;
    return registry;
}

void TClassRegistry::RegisterClass(tRegisterRec rec) {
    // The limit applies to the encoded name: 127 units make 254 bytes, which still fit the length
    // byte.
    if (rec.Obj.empty() || Utf16LeOf(rec.Obj).size() > kMaxNameBytes)
        throw EListError(Format("Class name <%s> cannot be registered", rec.Obj.c_str()));
    auto it = std::lower_bound(FRecords.begin(), FRecords.end(), rec.Obj, NameLess);
    if (it != FRecords.end() && CompareTextAscii(it->Obj, rec.Obj) == 0)
        *it = std::move(rec);
    else
        FRecords.insert(it, std::move(rec));
}

void TClassRegistry::UnRegisterClass(std::string_view className) {
    auto it = std::lower_bound(FRecords.begin(), FRecords.end(), className, NameLess);
    if (it != FRecords.end() && CompareTextAscii(it->Obj, className) == 0) FRecords.erase(it);
}

// The pointer leads into the vector, so it holds only until the next registration or removal. Load
// and store routines must therefore not change the registry while they run.
const tRegisterRec* TClassRegistry::Find(std::string_view className) const {
    auto it = std::lower_bound(FRecords.begin(), FRecords.end(), className, NameLess);
    if (it != FRecords.end() && CompareTextAscii(it->Obj, className) == 0) return &*it;
    return nullptr;
}

void TClassRegistry::StoreObject(TStream& s, const TObject* item) const {
    if (item == nullptr) throw EClassNotFound("Nil Source Class!");
    const char* name = item->ClassName();
    const tRegisterRec* rec = Find(name);
    if (rec == nullptr) throw EClassNotFound(Format("Source Class <%s> not registered", name));
    const std::string encoded = Utf16LeOf(name);
    // The cast cannot cut the length: a name that matches a registered one differs from it at most
    // in ASCII case, so it encodes to the same number of bytes.
    const auto n = static_cast<uint8_t>(encoded.size());
    s.WriteBuffer(&n, 1);
    s.WriteBuffer(encoded.data(), n);
    // A record without a store routine writes the name alone; its load side must then expect no
    // contents either.
    if (rec->DoStore) rec->DoStore(*item, s);
}

std::unique_ptr<TObject> TClassRegistry::LoadObject(TStream& s) const {
    uint8_t n = 0;
    s.ReadBuffer(&n, 1);
    std::string encoded(n, '\0');
    s.ReadBuffer(encoded.data(), n);
    const std::string name = Utf8OfUtf16Le(encoded);
    const tRegisterRec* rec = Find(name);
    // By now the length and name have been consumed, and the stream is not moved back when the
    // class is unknown or has no factory.
    if (rec == nullptr || !rec->Create)
        throw EClassNotFound(Format("Class <%s> not registered", name.c_str()));
    std::unique_ptr<TObject> item = rec->Create();
    // A factory that returns null is reported like a missing class, so the caller never receives a
    // null object.
    if (!item) throw EClassNotFound(Format("Class <%s> not registered", name.c_str()));
    if (rec->DoLoad) rec->DoLoad(*item, s);
    return item;
}

}  // namespace vexa

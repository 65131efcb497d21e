// Entry names: the split into folder and file parts, the provisional name length, and the
// coding of stored names in the OEM code page (CP437, through the ANSI code page
// Windows-1252) or UTF-8.
#include <algorithm>

#include "engine/base/engine_exceptions.h"
#include "engine/format/zip_header_info.h"
#include "support/crc32.h"

namespace vexa {

namespace {

bool IsAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

size_t CharCount(std::string_view utf8) {
    return Utf8ToU32(utf8).size();
}

uint16_t ProvisionalLength(size_t chars) {
    // Saturates: only whether it is 0 matters before a save, and a long name must never
    // wrap round to "no name".
    return chars > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(chars);
}

// Stored bytes that claim to be UTF-8 but are not: read as CP437, where every byte is a
// character of its own, so that distinct byte strings stay distinct names (a replacement
// character would make them collide and overwrite each other on extraction).
std::string Utf8OrOem(std::string_view bytes) {
    return IsValidUtf8(bytes) ? std::string(bytes) : OemToUtf8(bytes);
}

// The OEM form of a name, when the name survives the trip through both code pages.
bool EncodeAsOem(const std::string& name, std::string& oem) {
    bool ansiExact = false;
    const std::string ansi = Utf8ToAnsi(name, &ansiExact);
    if (!ansiExact || AnsiToUtf8(ansi) != name) return false;
    bool oemExact = false;
    oem = Utf8ToOem(name, &oemExact);
    return oemExact && Utf8ToAnsi(OemToUtf8(oem)) == ansi;
}

// The bytes of a name stored without bit 11, when the policy lets it go so.
bool EncodeWithoutMark(TOEMConvert policy, const std::string& name, std::string& stored) {
    if (policy == oemFlexible) return EncodeAsOem(name, stored);
    if (policy != oemUtf8Names || !IsAscii(name)) return false;
    stored = name;
    return true;
}

}  // namespace

void TZipHeaderInfo::set_filename(const std::string& v) {
    if (v == Ffilename) return;
    Ffilename = v;
    Ffilename_length = ProvisionalLength(2 * (CharCount(Fdirectory) + CharCount(Ffilename)));
}

void TZipHeaderInfo::set_directory(const std::string& v) {
    std::string folder = v;
    if (!folder.empty() && folder.back() != PathDelim) folder += PathDelim;
    if (folder == Fdirectory) return;
    Fdirectory = std::move(folder);
    Ffilename_length = ProvisionalLength(CharCount(Fdirectory) + CharCount(Ffilename));
}

void TZipHeaderInfo::SetFullName(const std::string& fullName) {
    // Only '/' separates: there are no drives, and '\' or ':' in a stored name are
    // ordinary characters on this host.
    const size_t slash = fullName.rfind('/');
    if (slash == std::string::npos) {
        set_filename(fullName);
        set_directory("");
    } else {
        set_filename(fullName.substr(slash + 1));
        set_directory(fullName.substr(0, slash + 1));
    }
}

std::string TZipHeaderInfo::DecodeName(std::string_view raw, uint16_t flags,
                                       uint16_t versionMadeBy) const {
    // Plain ASCII reads the same in every code page.
    if (std::all_of(raw.begin(), raw.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(raw);
    if (FOEMConvert != oemNever && (flags & FLAG_UTF8) == 0 &&
        (versionMadeBy & HOST_UTF8_PATTERN) != HOST_UTF8_PATTERN) {
        // Bytes that do not survive OEM -> ANSI -> OEM are taken for UTF-8 written without
        // the flag (box-drawing bytes are typical UTF-8 lead bytes) when they are UTF-8;
        // otherwise they are another code page's (CP866 from Windows tools, say), which
        // cannot be told from the bytes, and CP437 keeps every one of them.
        const std::string text = OemToUtf8(raw);
        bool exact = false;
        const std::string ansi = Utf8ToAnsi(text, &exact);
        if (exact && Utf8ToOem(AnsiToUtf8(ansi)) == raw) return text;
    }
    return Utf8OrOem(raw);
}

bool TZipHeaderInfo::DeclaresUtf8Name() const {
    return (Fgeneral_purpose_bit_flag & FLAG_UTF8) != 0 ||
           (Fversion_made_by & HOST_UTF8_PATTERN) == HOST_UTF8_PATTERN;
}

std::string TZipHeaderInfo::EncodeName() {
    if (Ffilename_length == 0) return {};
    const std::string name = Fdirectory + Ffilename;
    std::string stored;
    // A header that already declares a UTF-8 name keeps it UTF-8: OEM bytes under bit 11
    // would be read back as a different name by everyone.
    const bool oem = !DeclaresUtf8Name() && EncodeWithoutMark(FOEMConvert, name, stored);
    if (!oem) {
        stored = name;
        Fgeneral_purpose_bit_flag |= FLAG_UTF8;
    } else if (!IsAscii(name)) {
        // Peers read CP437 bytes as such only under a DOS host byte.
        Fversion_made_by = static_cast<uint16_t>((Fversion_made_by & 0x00FF) | (HOST_MSDOS << 8));
    }
    if (stored.size() > 0xFFFF)
        throw EVexaPackException("Entry name is longer than 65535 bytes: " + name);
    Ffilename_length = static_cast<uint16_t>(stored.size());
    return stored;
}

void TZipHeaderInfo::ParseUnicodePathBlock(uint16_t declaredSize, std::span<const uint8_t> data,
                                           std::string_view rawName) {
    if (data.size() < UPATH_Extra_Field::FIXED_DATA_SIZE) return;
    UPATH_Extra_Field& upath = MadeOnNeed(FUPATH_Extra);
    upath.Size = declaredSize;
    upath.Version = data[0];
    upath.NameCRC32 = le::GetU32(&data[1]);
    // The block names the entry only while it belongs to the name beside it: a tool that
    // renamed the entry without knowing the block left it stale, and so would a rename here
    // (the block is carried over when the directory is rewritten).
    const auto rawBytes =
        std::span(reinterpret_cast<const uint8_t*>(rawName.data()), rawName.size());
    if (upath.NameCRC32 != ~CrcUpdate(CrcSeed, rawBytes)) return;
    const auto name = data.subspan(UPATH_Extra_Field::FIXED_DATA_SIZE);
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    // A block that is not UTF-8 is broken; the stored name, decoded by the usual rules, stands.
    if (IsValidUtf8(text)) SetFullName(std::string(text));
}

}  // namespace vexa

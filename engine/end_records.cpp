/*
 * Turns the three records that close a ZIP archive into their stored bytes and back, field by
 * field. Each encoder appends the fields to a writer and copies the result into a fixed array; the
 * matching decoder reads the same widths in the same order, so a change on one side needs the same
 * change on the other. No value is checked or computed here: signatures, counts and offsets pass
 * through as given.
 */
#include "engine/end_records.h"

#include <algorithm>

#include "engine/le_bytes.h"

namespace vexa {

namespace {

// N must not exceed the bytes written, as copy_n does not look at the writer's length; bytes past
// N would be dropped silently.
template <size_t N>
std::array<uint8_t, N> ToArray(const le::Writer& w) {
    std::array<uint8_t, N> out{};
    std::copy_n(w.data().begin(), N, out.begin());
    return out;
}

}  // namespace

std::array<uint8_t, END_OF_CENTRAL_SIZE> EncodeEndOfCentral(const end_of_central& r) {
    le::Writer w;
    w.U32(r.ID);
    w.U16(r.this_disk);
    w.U16(r.start_central_disk);
    w.U16(r.num_entries_this_disk);
    w.U16(r.num_entries);
    w.U32(r.size_central);
    w.U32(r.offset_central);
    // Only the length is stored here, which brings the record to 4 + 4 * 2 + 2 * 4 + 2 = 22 bytes;
    // the comment's text is not part of it.
    w.U16(r.zip_comment_length);
    return ToArray<END_OF_CENTRAL_SIZE>(w);
}

end_of_central DecodeEndOfCentral(std::span<const uint8_t, END_OF_CENTRAL_SIZE> bytes) {
    le::Reader r(bytes);
    end_of_central e;
    e.ID = r.U32();
    e.this_disk = r.U16();
    e.start_central_disk = r.U16();
    e.num_entries_this_disk = r.U16();
    e.num_entries = r.U16();
    e.size_central = r.U32();
    e.offset_central = r.U32();
    e.zip_comment_length = r.U16();
    return e;
}

std::array<uint8_t, ZIP64_END_OF_CENTRAL_SIZE> EncodeZip64EndOfCentral(
    const zip64_end_of_central& r) {
    le::Writer w;
    w.U32(r.ID);
    // Taken from the caller, not derived from the 56 bytes written here.
    w.U64(r.size);
    w.U16(r.version_made_by);
    w.U16(r.version_needed);
    w.U32(r.this_disk);
    w.U32(r.start_central_disk);
    w.U64(r.num_entries_this_disk);
    w.U64(r.num_entries);
    w.U64(r.size_central);
    w.U64(r.offset_central);
    return ToArray<ZIP64_END_OF_CENTRAL_SIZE>(w);
}

zip64_end_of_central DecodeZip64EndOfCentral(
    std::span<const uint8_t, ZIP64_END_OF_CENTRAL_SIZE> bytes) {
    le::Reader r(bytes);
    zip64_end_of_central e;
    e.ID = r.U32();
    e.size = r.U64();
    e.version_made_by = r.U16();
    e.version_needed = r.U16();
    e.this_disk = r.U32();
    e.start_central_disk = r.U32();
    e.num_entries_this_disk = r.U64();
    e.num_entries = r.U64();
    e.size_central = r.U64();
    e.offset_central = r.U64();
    return e;
}

std::array<uint8_t, ZIP64_END_OF_CENTRAL_LOCATOR_SIZE> EncodeZip64EndOfCentralLocator(
    const zip64_end_of_central_locator& r) {
    le::Writer w;
    w.U32(r.ID);
    w.U32(r.num_disk_start_zip64_end_central);
    w.U64(r.offset_zip64_end_central);
    w.U32(r.num_disks);
    return ToArray<ZIP64_END_OF_CENTRAL_LOCATOR_SIZE>(w);
}

zip64_end_of_central_locator DecodeZip64EndOfCentralLocator(
    std::span<const uint8_t, ZIP64_END_OF_CENTRAL_LOCATOR_SIZE> bytes) {
    le::Reader r(bytes);
    zip64_end_of_central_locator l;
    l.ID = r.U32();
    l.num_disk_start_zip64_end_central = r.U32();
    // The one 64-bit field, between 32-bit ones: 4 + 4 + 8 + 4 = 20 bytes.
    l.offset_zip64_end_central = r.U64();
    l.num_disks = r.U32();
    return l;
}

}  // namespace vexa

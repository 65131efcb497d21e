/*
 * Converts the three archive-closing records to and from disk bytes by walking each record's own
 * field list, so both directions share one field order.
 */
#include "engine/format/end_records.h"

#include "engine/format/le_bytes.h"

namespace vexa {

std::array<uint8_t, END_OF_CENTRAL_SIZE> EncodeEndOfCentral(const end_of_central& r) {
    return le::EncodeFields<END_OF_CENTRAL_SIZE>(r);
}

end_of_central DecodeEndOfCentral(std::span<const uint8_t, END_OF_CENTRAL_SIZE> bytes) {
    end_of_central e;
    // The returned flag can be ignored: the span's fixed 22 bytes equal the fields' total, so the
    // reader never runs short.
    le::DecodeFields(e, bytes);
    return e;
}

std::array<uint8_t, ZIP64_END_OF_CENTRAL_SIZE> EncodeZip64EndOfCentral(
    const zip64_end_of_central& r) {
    return le::EncodeFields<ZIP64_END_OF_CENTRAL_SIZE>(r);
}

zip64_end_of_central DecodeZip64EndOfCentral(
    std::span<const uint8_t, ZIP64_END_OF_CENTRAL_SIZE> bytes) {
    zip64_end_of_central e;
    // The default ID is overwritten by whatever was read; ReadZip64EndRecord compares the
    // signature afterwards.
    le::DecodeFields(e, bytes);
    return e;
}

std::array<uint8_t, ZIP64_END_OF_CENTRAL_LOCATOR_SIZE> EncodeZip64EndOfCentralLocator(
    const zip64_end_of_central_locator& r) {
    return le::EncodeFields<ZIP64_END_OF_CENTRAL_LOCATOR_SIZE>(r);
}

zip64_end_of_central_locator DecodeZip64EndOfCentralLocator(
    std::span<const uint8_t, ZIP64_END_OF_CENTRAL_LOCATOR_SIZE> bytes) {
    zip64_end_of_central_locator l;
    // Here ReadFromStream matches the signature before decoding.
    le::DecodeFields(l, bytes);
    return l;
}

}  // namespace vexa

// The one rule for a classic field that may overflow into a Zip64 record: a value below the
// field's all-ones marker stays in the field; any other goes to the Zip64 record whole and the
// field holds the marker.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

namespace vexa {

template <typename Narrow>
inline constexpr Narrow kZip64Marker = static_cast<Narrow>(~Narrow{0});

template <typename Narrow>
constexpr bool NeedsZip64(uint64_t value) {
    return value >= kZip64Marker<Narrow>;
}

// Stores value in field, or the marker in field and value in the slot wide() returns (so the
// Zip64 record is only made when it is needed).
template <typename Narrow, typename WideSlot>
void PutOrMark(Narrow& field, uint64_t value, WideSlot&& wide) {
    if (NeedsZip64<Narrow>(value)) {
        auto& slot = wide();
        slot = static_cast<std::remove_reference_t<decltype(slot)>>(value);
        field = kZip64Marker<Narrow>;
    } else {
        field = static_cast<Narrow>(value);
    }
}

// A record held at most once, made when it is first needed (the wide slot above, for one).
template <typename Record>
Record& MadeOnNeed(std::unique_ptr<Record>& record) {
    if (!record) record = std::make_unique<Record>();
    return *record;
}

}  // namespace vexa

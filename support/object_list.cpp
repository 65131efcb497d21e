/*
 * Holds the list code that does not depend on the item type: capacity growth, the raising of list
 * errors, and the byte-level and file-level parts of streaming. The file helpers own the opened
 * stream and lend it to a callback that does the actual reading or writing.
 */
#include "support/object_list.h"

#include <cmath>

#include "platform/platform.h"

namespace vexa::object_list {

// From 0 the capacities run 4, 8, 16, 20, 24: small lists grow quickly, larger ones by about their
// square root.
int GrownCapacity(int capacity) {
    int delta = 0;
    if (capacity <= 4)
        delta = 4;
    else if (capacity <= 8)
        delta = 8;
    else
        delta = static_cast<int>(std::lround(std::sqrt(static_cast<double>(capacity))));
    return capacity > MaxListSize - delta ? MaxListSize : capacity + delta;
}

void RaiseIndexError(int index) {
    throw EListError(Format("Index %d is out of range", index));
}

void RaiseCapacityError(int capacity) {
    throw EListError(Format("Capacity %d is out of range", capacity));
}

void RaiseNotInList(const TObject* item) {
    throw EListError(
        Format("tObject %s not in item list", item != nullptr ? item->ClassName() : "nil"));
}

void RaiseOwnershipMismatch(bool listOwns) {
    throw EListError(listOwns ? "The list owns its items: add them as unique_ptr"
                              : "The list does not own its items: add them as references");
}

void RaiseOwnershipChange() {
    throw EListError("Cannot change the ownership of a list that holds items");
}

void RaiseLoadIntoView() {
    throw EListError("Cannot load objects into a list that does not own its items");
}

void WriteByte(TStream& s, uint8_t value) {
    s.WriteBuffer(&value, 1);
}

uint8_t ReadByte(TStream& s) {
    uint8_t value = 0;
    s.ReadBuffer(&value, 1);
    return value;
}

// Bytes are written lowest first whatever the machine's order; -2 is stored as FE FF FF FF.
void WriteInt32(TStream& s, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    s.WriteBuffer(bytes, 4);
}

int32_t ReadInt32(TStream& s) {
    uint8_t b[4] = {};
    s.ReadBuffer(b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                (static_cast<uint32_t>(b[2]) << 16) |
                                (static_cast<uint32_t>(b[3]) << 24));
}

void SaveToFile(const std::string& fileName, const std::function<void(TStream&)>& write) {
    // Opened outside the try, so a failure to create the file deletes nothing.
    auto file = std::make_unique<TFileStream>(fileName, fmCreate);
    try {
        write(*file);
    } catch (...) {
        // Closes the file before deleting it, then lets the original exception continue.
        file.reset();
        DeleteFile(fileName);
        throw;
    }
}

// An exception from read passes to the caller, and the file is closed on the way out.
void LoadFromFile(const std::string& fileName, const std::function<void(TStream&)>& read) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    read(file);
}

}  // namespace vexa::object_list

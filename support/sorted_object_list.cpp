/*
 * Holds the parts of the sorted list that do not depend on the item type: its errors and the check
 * of a stored duplicates policy.
 */
#include "support/sorted_object_list.h"

namespace vexa::sorted_object_list {

void RaiseDuplicate() {
    throw EListError("Duplicate Object index");
}

void RaisePutInSorted() {
    throw EListError("Cannot <Put> an Object in a sorted list!");
}

void RaiseNilItem() {
    throw EListError("A sorted list cannot hold a nil object");
}

TDuplicates ReadDuplicates(TStream& s) {
    const uint8_t value = object_list::ReadByte(s);
    // The policies run from 0 to dupError (2), so 3 raises.
    if (value > dupError) throw EReadError(Format("Invalid duplicates policy %u", value));
    return static_cast<TDuplicates>(value);
}

}  // namespace vexa::sorted_object_list

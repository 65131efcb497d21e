// TSortedObjectList: a TObjectList kept in the order of an overridable comparison and
// searched by binary search, with a policy for items whose key is already present.
#pragma once

#include <cstdint>

#include "support/object_list.h"

namespace vexa {

enum TDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

namespace sorted_object_list {
[[noreturn]] void RaiseDuplicate();    // "Duplicate Object index"
[[noreturn]] void RaisePutInSorted();  // "Cannot <Put> an Object in a sorted list!"
[[noreturn]] void RaiseNilItem();
TDuplicates ReadDuplicates(TStream& s);  // validated
}  // namespace sorted_object_list

template <std::derived_from<TObject> T>
class TSortedObjectList : public TObjectList<T> {
    using Base = TObjectList<T>;

  public:
    // The design's Create(WithDuplicates) is an owning list; views pass destroyObjects false.
    explicit TSortedObjectList(TDuplicates withDuplicates, bool destroyObjects = true,
                               int initialCapacity = 0)
        : Base(destroyObjects, initialCapacity), FDuplicates(withDuplicates) {}

    TDuplicates Duplicates() const noexcept { return FDuplicates; }

    // Binary search for key. True when an item with an equal key is present. index is the
    // position of one such item, or under dupAccept the first position whose item is not
    // less than the key (where a new duplicate goes, before its equals); when nothing equal is
    // present, the insertion position.
    bool Search(const T* key, int& index) const {
        if (key == nullptr) sorted_object_list::RaiseNilItem();
        int lo = 0;
        int hi = this->Count() - 1;
        bool found = false;
        while (lo <= hi) {
            const int mid = lo + (hi - lo) / 2;
            const int c = Compare(KeyOf(this->Get(mid)), key);
            if (c < 0) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
                if (c == 0) {
                    found = true;
                    if (FDuplicates != dupAccept) lo = mid;
                }
            }
        }
        index = lo;
        return found;
    }

    // The position Search finds for the item's key, or -1. That position may hold another
    // item with an equal key; FreeObject and Next look items up by identity instead.
    int IndexOf(const T* item) const override {
        int index = 0;
        return Search(KeyOf(item), index) ? index : -1;
    }

  protected:
    // The key of an item; by default the item itself.
    virtual const T* KeyOf(const T* item) const { return item; }
    // Negative when key1 goes before key2.
    virtual int Compare(const T* key1, const T* key2) const = 0;

    bool InsertItem(int& index, T* item) override {
        if (item == nullptr) sorted_object_list::RaiseNilItem();
        // Directories arrive mostly in order: appending after the last item skips the search.
        const int n = this->Count();
        if (n > 0 && Compare(KeyOf(this->Get(n - 1)), KeyOf(item)) < 0) {
            index = n;
            this->InsertAt(index, item);
            return true;
        }
        if (Search(KeyOf(item), index)) {
            if (FDuplicates == dupIgnore) return false;
            if (FDuplicates == dupError) sorted_object_list::RaiseDuplicate();
        }
        this->InsertAt(index, item);
        return true;
    }
    int AddItem(T* item, bool& taken) override {
        int index = 0;
        taken = InsertItem(index, item);
        return 0;
    }
    void PutItem(int, T*) override { sorted_object_list::RaisePutInSorted(); }

    void WriteHeader(TStream& s) const override {
        object_list::WriteByte(s, static_cast<uint8_t>(FDuplicates));
    }
    void ReadHeader(TStream& s) override { FDuplicates = sorted_object_list::ReadDuplicates(s); }

  private:
    TDuplicates FDuplicates;
};

}  // namespace vexa

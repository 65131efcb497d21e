// TObjectList: a growable array of object references that either owns its items or is a view
// over items owned elsewhere.
//
// Ownership is fixed per list by DestroyObjects and shows in the calls: an owning list takes
// items as std::unique_ptr and gives them back as std::unique_ptr whenever it lets one go
// without freeing it (Delete, Clear, Put); a view takes and gives plain pointers and never
// frees anything. Handing a view a unique_ptr, or an owning list a plain pointer, raises
// EListError rather than leaking or double-freeing.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/class_registry.h"
#include "support/exceptions.h"
#include "support/object.h"
#include "support/stream.h"

namespace vexa {

// The pieces every instantiation shares (object_list.cpp).
namespace object_list {

inline constexpr int MaxListSize = 0x1FFFFFFE;

// The capacity after one growth step: +4 up to 4, +8 up to 8, then + round(sqrt(capacity)),
// never above MaxListSize.
int GrownCapacity(int capacity);

[[noreturn]] void RaiseIndexError(int index);           // "Index %d is out of range"
[[noreturn]] void RaiseCapacityError(int capacity);     // "Capacity %d is out of range"
[[noreturn]] void RaiseNotInList(const TObject* item);  // "tObject %s not in item list"
[[noreturn]] void RaiseOwnershipMismatch(bool listOwns);
[[noreturn]] void RaiseOwnershipChange();
[[noreturn]] void RaiseLoadIntoView();

void WriteByte(TStream& s, uint8_t value);
uint8_t ReadByte(TStream& s);
void WriteInt32(TStream& s, int32_t value);
int32_t ReadInt32(TStream& s);

// Runs write on a new file fileName; when it raises, the partial file is deleted.
void SaveToFile(const std::string& fileName, const std::function<void(TStream&)>& write);
void LoadFromFile(const std::string& fileName, const std::function<void(TStream&)>& read);

}  // namespace object_list

template <std::derived_from<TObject> T>
class TObjectList {
  public:
    // Create is TObjectList(); CreateWithOptions is TObjectList(destroyObjects, capacity).
    explicit TObjectList(bool destroyObjects = true, int initialCapacity = 0)
        : FDestroy(destroyObjects) {
        SetCapacity(initialCapacity);
    }
    TObjectList(const TObjectList&) = delete;
    TObjectList& operator=(const TObjectList&) = delete;
    virtual ~TObjectList() { FreeAll(); }

    int Count() const noexcept { return FCount; }
    int Capacity() const noexcept { return FCapacity; }
    // Values below Count or above MaxListSize raise the capacity error.
    void SetCapacity(int newCapacity);

    bool DestroyObjects() const noexcept { return FDestroy; }
    // Only an empty list may change its ownership: a full one would leak or double-free.
    void SetDestroyObjects(bool value) {
        if (value == FDestroy) return;
        if (FCount != 0) object_list::RaiseOwnershipChange();
        FDestroy = value;
    }

    T* Get(int index) const {
        CheckIndex(index);
        return FList[static_cast<size_t>(index)];
    }
    T* operator[](int index) const { return Get(index); }

    // Returns the new item's index (a sorted list returns 0).
    int AddObject(T* item) {
        RequireView();
        bool taken = false;
        return AddItem(item, taken);
    }
    // Taken by reference: an item the list declines (a duplicate it ignores, or one that
    // raises) stays with the caller.
    int AddObject(std::unique_ptr<T>&& item) {
        RequireOwner();
        bool taken = false;
        const int result = AddItem(item.get(), taken);
        if (taken) static_cast<void>(item.release());
        return result;
    }
    // index 0 to Count; a sorted list puts the item where it belongs instead.
    void Insert(int index, T* item) {
        RequireView();
        InsertItem(index, item);
    }
    void Insert(int index, std::unique_ptr<T>&& item) {
        RequireOwner();
        if (InsertItem(index, item.get())) static_cast<void>(item.release());
    }

    // Replaces the reference at index without freeing the old item; an owning list hands the
    // old item back.
    void Put(int index, T* item) {
        RequireView();
        PutItem(index, item);
    }
    std::unique_ptr<T> Put(int index, std::unique_ptr<T>&& item) {
        RequireOwner();
        T* old = Get(index);
        PutItem(index, item.get());
        static_cast<void>(item.release());
        return std::unique_ptr<T>(old);
    }

    // The first index holding this very object, or -1 (a sorted list searches by key).
    virtual int IndexOf(const T* item) const { return PositionOf(item); }

    // Removes the reference without freeing the item: an owning list hands it to the caller
    // (freed when the result is dropped); a view returns null.
    std::unique_ptr<T> Delete(int index) {
        T* item = RemoveAt(index);
        return FDestroy ? std::unique_ptr<T>(item) : nullptr;
    }
    // Count and capacity 0, no item freed: an owning list hands all of them to the caller.
    std::vector<std::unique_ptr<T>> Clear() {
        std::vector<std::unique_ptr<T>> released;
        std::vector<T*> items = TakeAll();
        if (FDestroy) {
            released.reserve(items.size());
            for (T* item : items)
                if (item != nullptr) released.emplace_back(item);
        }
        return released;
    }
    std::vector<std::unique_ptr<T>> DeleteAll() { return Clear(); }

    // Removes the item and frees it when the list owns its items.
    void FreeAt(int index) { FreeItem(RemoveAt(index)); }
    // FreeAt of this very object; "tObject %s not in item list" when it is not here.
    void FreeObject(const T* item) {
        const int index = PositionOf(item);
        if (index < 0) object_list::RaiseNotInList(item);
        FreeAt(index);
    }
    // Frees every item in order (when owning) and empties the list.
    void FreeAll() {
        for (T* item : TakeAll()) FreeItem(item);
    }

    void Move(int curIndex, int newIndex) {
        if (curIndex == newIndex) return;
        CheckIndex(newIndex);
        T* item = RemoveAt(curIndex);
        InsertAt(newIndex, item);
    }
    // Removes every null reference.
    void Pack() {
        for (int i = FCount - 1; i >= 0; --i)
            if (FList[static_cast<size_t>(i)] == nullptr) RemoveAt(i);
    }

    // Null on an empty list.
    T* First() const { return FCount > 0 ? FList[0] : nullptr; }
    T* Last() const { return FCount > 0 ? FList[static_cast<size_t>(FCount - 1)] : nullptr; }
    // The neighbour of item in the given direction, null past either end; a null item starts
    // at First (forward) or Last (backward). The item is located by identity, so equal keys in
    // a sorted list cannot send a walk back to an earlier item.
    T* Next(const T* item, bool forward = true) const {
        if (item == nullptr) return forward ? First() : Last();
        const int index = PositionOf(item);
        if (index < 0) object_list::RaiseNotInList(item);
        const int next = forward ? index + 1 : index - 1;
        return next >= 0 && next < FCount ? FList[static_cast<size_t>(next)] : nullptr;
    }

    template <class Action>
    void ForEach(Action&& action) const {
        for (int i = 0; i < FCount; ++i) action(FList[static_cast<size_t>(i)]);
    }
    template <class Test>
    T* FirstThat(Test&& test) const {
        for (int i = 0; i < FCount; ++i)
            if (test(FList[static_cast<size_t>(i)])) return FList[static_cast<size_t>(i)];
        return nullptr;
    }
    template <class Test>
    T* LastThat(Test&& test) const {
        for (int i = FCount - 1; i >= 0; --i)
            if (test(FList[static_cast<size_t>(i)])) return FList[static_cast<size_t>(i)];
        return nullptr;
    }

    // Streaming: [sorted lists: the duplicates policy, 1 byte] the ownership flag (1 byte),
    // the count (32-bit LE), then one object record per item (class_registry.h).
    void WriteData(TStream& s) const;
    // Appends the stored items. An empty list takes the stored ownership; items can only be
    // loaded into a list that owns them, since nothing else would.
    void ReadData(TStream& s);
    void SaveToStream(const std::string& fileName) const {
        object_list::SaveToFile(fileName, [this](TStream& s) { WriteData(s); });
    }
    void LoadFromStream(const std::string& fileName) {
        object_list::LoadFromFile(fileName, [this](TStream& s) { ReadData(s); });
    }

  protected:
    // The one way items enter the list. index is the asked position on entry and the real one
    // on return; false when the list declined the item (it then stays the caller's).
    virtual bool InsertItem(int& index, T* item) {
        InsertAt(index, item);
        return true;
    }
    // AddObject's work; taken tells whether the list kept the item.
    virtual int AddItem(T* item, bool& taken) {
        int index = FCount;
        taken = InsertItem(index, item);
        return index;
    }
    virtual void PutItem(int index, T* item) {
        CheckIndex(index);
        FList[static_cast<size_t>(index)] = item;
    }
    virtual void WriteHeader(TStream&) const {}
    virtual void ReadHeader(TStream&) {}

    // The plain positional insert: shifts the tail up, growing when full.
    void InsertAt(int index, T* item) {
        if (index < 0 || index > FCount) object_list::RaiseIndexError(index);
        if (FCount == FCapacity) Grow();
        const auto at = FList.begin() + index;
        std::move_backward(at, FList.begin() + FCount, FList.begin() + FCount + 1);
        *at = item;
        ++FCount;
    }
    T* RemoveAt(int index) {
        T* item = Get(index);
        std::move(FList.begin() + index + 1, FList.begin() + FCount, FList.begin() + index);
        --FCount;
        FList[static_cast<size_t>(FCount)] = nullptr;
        return item;
    }
    // Identity lookup, whatever the list's order.
    int PositionOf(const T* item) const {
        for (int i = 0; i < FCount; ++i)
            if (FList[static_cast<size_t>(i)] == item) return i;
        return -1;
    }
    void CheckIndex(int index) const {
        if (index < 0 || index >= FCount) object_list::RaiseIndexError(index);
    }

  private:
    void Grow() {
        if (FCapacity >= object_list::MaxListSize) object_list::RaiseCapacityError(FCapacity + 1);
        SetCapacity(object_list::GrownCapacity(FCapacity));
    }
    // Empties the list (capacity 0) and returns what it held.
    std::vector<T*> TakeAll() {
        std::vector<T*> items(FList.begin(), FList.begin() + FCount);
        FList = std::vector<T*>();
        FCount = 0;
        FCapacity = 0;
        return items;
    }
    // This list's job is owning: the one place its items are destroyed.
    void FreeItem(T* item) {
        if (FDestroy) std::default_delete<T>()(item);
    }
    void RequireOwner() const {
        if (!FDestroy) object_list::RaiseOwnershipMismatch(false);
    }
    void RequireView() const {
        if (FDestroy) object_list::RaiseOwnershipMismatch(true);
    }

    bool FDestroy;
    std::vector<T*> FList;  // FCapacity slots; those from FCount on are null
    int FCount = 0;
    int FCapacity = 0;
};

template <std::derived_from<TObject> T>
void TObjectList<T>::SetCapacity(int newCapacity) {
    if (newCapacity == FCapacity) return;
    if (newCapacity < FCount || newCapacity > object_list::MaxListSize)
        object_list::RaiseCapacityError(newCapacity);
    std::vector<T*> slots(static_cast<size_t>(newCapacity), nullptr);
    std::copy(FList.begin(), FList.begin() + FCount, slots.begin());
    FList = std::move(slots);
    FCapacity = newCapacity;
}

template <std::derived_from<TObject> T>
void TObjectList<T>::WriteData(TStream& s) const {
    WriteHeader(s);
    object_list::WriteByte(s, FDestroy ? 1 : 0);
    object_list::WriteInt32(s, FCount);
    const TClassRegistry& registry = TClassRegistry::Instance();
    for (int i = 0; i < FCount; ++i) registry.StoreObject(s, FList[static_cast<size_t>(i)]);
}

template <std::derived_from<TObject> T>
void TObjectList<T>::ReadData(TStream& s) {
    ReadHeader(s);
    const bool owning = object_list::ReadByte(s) != 0;
    const int32_t count = object_list::ReadInt32(s);
    if (count < 0) throw EReadError(Format("Invalid item count %d", count));
    if (FCount == 0) SetDestroyObjects(owning);
    if (count > 0 && !FDestroy) object_list::RaiseLoadIntoView();
    const TClassRegistry& registry = TClassRegistry::Instance();
    for (int32_t i = 0; i < count; ++i) {
        std::unique_ptr<TObject> loaded = registry.LoadObject(s);
        T* item = dynamic_cast<T*>(loaded.get());
        if (item == nullptr) throw EInvalidCast("Invalid class typecast");
        static_cast<void>(loaded.release());
        std::unique_ptr<T> owned(item);
        AddObject(std::move(owned));
    }
}

}  // namespace vexa

/*
 * Checks an owning or viewing object list, its sorted variant and their binary streaming, using
 * small keyed items that count how many of them are alive. Helper functions turn a list into a
 * vector of keys and a raised error into its message, so that most checks compare plain values.
 * Ownership is checked by taking the live count before some list calls and comparing it
 * afterwards. The sorted list is driven by a table of duplicate policies, then by separate tests
 * for equal keys and views. The streaming tests compare exact bytes, and the one that stores real
 * items registers its class for the length of that test.
 */
#include "support/object_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/class_registry.h"
#include "support/sorted_object_list.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

// Counts live instances so that tests can see exactly what a list frees.
class TCountedItem : public TObject {
  public:
    // The default key serves tests where only the item's existence matters, such as the items
    // offered to a bad index.
    explicit TCountedItem(int key = 0) : Key(key) { ++Live; }
    ~TCountedItem() override { --Live; }
    // List and registry errors quote this name, so the expected messages below depend on its exact
    // spelling.
    const char* ClassName() const noexcept override { return "TCountedItem"; }
    int Key;
    // Shared by the whole process and also counted by derived items, so tests compare it with a
    // value taken beforehand and not with zero.
    static inline int Live = 0;
};

// Orders items by Key alone, so two different items with equal keys count as duplicates. The
// inherited constructors take the duplicate policy and then, optionally, whether the list owns its
// items.
class TKeyList : public TSortedObjectList<TCountedItem> {
  public:
    using TSortedObjectList::TSortedObjectList;

  protected:
    int Compare(const TCountedItem* key1, const TCountedItem* key2) const override {
        // Gives -1, 0 or 1: for keys 2 and 5 it is 0 - 1 = -1. Subtracting the keys themselves
        // could overflow for values far apart. Both pointers are read unchecked, so neither may be
        // null.
        return (key1->Key > key2->Key) - (key1->Key < key2->Key);
    }
};

using TItemList = TObjectList<TCountedItem>;

// Returns the text of the list error the action raises. When nothing is raised, the fixed text
// matches no expected message, so the comparison fails readably. Exceptions of other types pass
// through and fail the test.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EListError& e) {
        return e.Message();
    }
    return "(no EListError)";
}

std::vector<int> KeysOf(const TItemList& list) {
    std::vector<int> keys;
    // An empty slot shows up as -1, so test keys should stay at zero or above to be told apart
    // from it.
    list.ForEach([&keys](const TCountedItem* item) { keys.push_back(item ? item->Key : -1); });
    return keys;
}

// Hands each item over as a unique_ptr, so the list must own its items; a view refuses them with a
// list error.
void AddOwned(TItemList& list, std::initializer_list<int> keys) {
    for (int key : keys) list.AddObject(std::make_unique<TCountedItem>(key));
}

TEST(ObjectList, GrowsBy4Then8ThenSquareRoot) {
    TItemList list;
    EXPECT_EQ(list.Capacity(), 0);
    std::vector<int> capacities;
    // Capacity is recorded only when it changes. The steps are 0+4, 4+4, 8+8, then the square root
    // rounded to nearest: 16+4=20, 20+4=24 (root 4.47), 24+5=29 (root 4.90). The 25th item causes
    // the last step, and 29 items fill it exactly.
    for (int i = 0; i < 29; ++i) {
        list.AddObject(std::make_unique<TCountedItem>(i));
        if (capacities.empty() || capacities.back() != list.Capacity())
            capacities.push_back(list.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{4, 8, 16, 20, 24, 29}));
    EXPECT_EQ(list.Count(), 29);
}

TEST(ObjectList, CapacityOutsideCountAndLimitIsAListError) {
    TItemList list(true, 10);
    EXPECT_EQ(list.Capacity(), 10);
    AddOwned(list, {1, 2, 3});
    // Three items are held, so a capacity of 2 would cut one off; shrinking to exactly 3 further
    // down is allowed and keeps the items.
    EXPECT_EQ(MessageOf([&] { list.SetCapacity(2); }), "Capacity 2 is out of range");
    EXPECT_EQ(MessageOf([&] { list.SetCapacity(0x1FFFFFFF); }),
              "Capacity 536870911 is out of range");
    list.SetCapacity(3);
    EXPECT_EQ(list.Capacity(), 3);
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 2, 3}));
}

TEST(ObjectList, OwningListFreesItsItemsAndAViewNever) {
    const int before = TCountedItem::Live;
    {
        TItemList owning;
        AddOwned(owning, {1, 2, 3, 4, 5});
        owning.FreeAt(0);
        EXPECT_EQ(TCountedItem::Live, before + 4);
        // After the first removal index 0 holds key 2, so this frees that item and leaves 3, 4 and
        // 5.
        owning.FreeObject(owning.Get(0));
        EXPECT_EQ(TCountedItem::Live, before + 3);
        EXPECT_EQ(KeysOf(owning), (std::vector<int>{3, 4, 5}));
    }
    EXPECT_EQ(TCountedItem::Live, before) << "destroying an owning list frees its items";

    std::vector<std::unique_ptr<TCountedItem>> storage;
    for (int i = 0; i < 3; ++i) storage.push_back(std::make_unique<TCountedItem>(i));
    {
        TItemList view(false);
        for (auto& item : storage) view.AddObject(item.get());
        view.FreeAt(0);
        view.FreeObject(storage[1].get());
        view.FreeAll();
        EXPECT_EQ(view.Count(), 0);
        // Leaves one item in the view so that its destructor, too, is shown not to free what it
        // holds.
        view.AddObject(storage[2].get());
    }
    EXPECT_EQ(TCountedItem::Live, before + 3) << "a view frees nothing";
}

TEST(ObjectList, RemovingWithoutFreeingHandsOwnedItemsToTheCaller) {
    const int before = TCountedItem::Live;
    TItemList owning;
    AddOwned(owning, {1, 2, 3});

    std::unique_ptr<TCountedItem> taken = owning.Delete(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Key, 2);
    // Put returns the item it replaces, so the caller decides when that one dies.
    std::unique_ptr<TCountedItem> old = owning.Put(0, std::make_unique<TCountedItem>(9));
    EXPECT_EQ(old->Key, 1);
    EXPECT_EQ(KeysOf(owning), (std::vector<int>{9, 3}));

    // Unlike FreeAll, Clear passes the items back to the caller, and it also drops the capacity to
    // zero.
    std::vector<std::unique_ptr<TCountedItem>> released = owning.Clear();
    EXPECT_EQ(owning.Count(), 0);
    EXPECT_EQ(owning.Capacity(), 0);
    ASSERT_EQ(released.size(), 2u);
    // Three items were added and one more came in through Put. The four now live in taken, old and
    // released, and nothing has been destroyed yet.
    EXPECT_EQ(TCountedItem::Live, before + 4) << "Clear does not destroy the items";
    released.clear();
    taken.reset();
    old.reset();
    EXPECT_EQ(TCountedItem::Live, before);

    TCountedItem outside(7);
    TItemList view(false);
    view.AddObject(&outside);
    // A view has no ownership to pass on, so Delete returns null even though it removed an item,
    // and Clear returns an empty vector.
    EXPECT_EQ(view.Delete(0), nullptr);
    view.AddObject(&outside);
    EXPECT_TRUE(view.Clear().empty());
}

TEST(ObjectList, OwnershipMismatchesAreRefused) {
    const int before = TCountedItem::Live;
    TCountedItem outside(1);
    TItemList owning;
    TItemList view(false);
    EXPECT_EQ(MessageOf([&] { owning.AddObject(&outside); }),
              "The list owns its items: add them as unique_ptr");
    auto item = std::make_unique<TCountedItem>(2);
    // std::move is only a cast, so item keeps its object unless the list really takes it. The list
    // therefore has to check ownership before moving from the argument.
    EXPECT_EQ(MessageOf([&] { view.AddObject(std::move(item)); }),
              "The list does not own its items: add them as references");
    EXPECT_NE(item, nullptr) << "a refused item stays with the caller";

    owning.AddObject(std::move(item));
    EXPECT_EQ(MessageOf([&] { owning.SetDestroyObjects(false); }),
              "Cannot change the ownership of a list that holds items");
    // Ownership can change only while the list is empty, so the owned item is freed first. That
    // leaves outside as the one extra live item in the final count.
    owning.FreeAll();
    owning.SetDestroyObjects(false);
    owning.AddObject(&outside);
    EXPECT_EQ(TCountedItem::Live, before + 1);
}

TEST(ObjectList, BadIndexesRaiseTheListIndexError) {
    TItemList list;
    AddOwned(list, {1, 2, 3});
    struct Case {
        const char* what;
        std::function<void()> action;
        // The index the message must name; for Move, which takes two, it is the one out of range.
        int index;
    };
    const Case cases[] = {
        {"Get -1", [&] { list.Get(-1); }, -1},
        {"Get Count", [&] { list.Get(3); }, 3},
        {"Insert past Count", [&] { list.Insert(4, std::make_unique<TCountedItem>()); }, 4},
        {"Put", [&] { list.Put(3, std::make_unique<TCountedItem>()); }, 3},
        {"Delete", [&] { list.Delete(-2); }, -2},
        {"FreeAt", [&] { list.FreeAt(5); }, 5},
        {"Move to Count", [&] { list.Move(0, 3); }, 3},
        {"Move from -1", [&] { list.Move(-1, 0); }, -1},
    };
    // Taken after the list is filled, so the later check covers just the temporaries passed to
    // Insert and Put.
    const int before = TCountedItem::Live;
    for (const Case& c : cases)
        EXPECT_EQ(MessageOf(c.action), "Index " + std::to_string(c.index) + " is out of range")
            << c.what;
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(TCountedItem::Live, before) << "items refused with an error are freed, not leaked";
}

TEST(ObjectList, InsertMovePackAndLookups) {
    TItemList list;
    AddOwned(list, {1, 2, 3});
    list.Insert(0, std::make_unique<TCountedItem>(0));
    // Inserting at Count appends. With four items index 4 is valid, whereas the bad-index test
    // uses 4 on a list of three.
    list.Insert(4, std::make_unique<TCountedItem>(4));
    EXPECT_EQ(KeysOf(list), (std::vector<int>{0, 1, 2, 3, 4}));
    // The target is the index after removal: key 4 leaves the end and lands at index 1, pushing 1,
    // 2 and 3 up. The reverse move restores the order.
    list.Move(4, 1);
    EXPECT_EQ(KeysOf(list), (std::vector<int>{0, 4, 1, 2, 3}));
    list.Move(1, 4);
    EXPECT_EQ(KeysOf(list), (std::vector<int>{0, 1, 2, 3, 4}));
    list.Move(2, 2);

    TCountedItem* three = list.Get(3);
    EXPECT_EQ(list.IndexOf(three), 3);
    TCountedItem stranger(3);
    EXPECT_EQ(list.IndexOf(&stranger), -1) << "IndexOf goes by identity";

    // Putting an empty pointer leaves a null slot and keeps Count, which gives Pack something to
    // remove. The replaced items stay alive in first and second.
    auto first = list.Put(0, std::unique_ptr<TCountedItem>());
    auto second = list.Put(2, std::unique_ptr<TCountedItem>());
    EXPECT_EQ(KeysOf(list), (std::vector<int>{-1, 1, -1, 3, 4}));
    list.Pack();
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 3, 4}));

    EXPECT_EQ(list.First()->Key, 1);
    EXPECT_EQ(list.Last()->Key, 4);
    EXPECT_EQ(list.FirstThat([](const TCountedItem* i) { return i->Key > 1; })->Key, 3);
    // Searches from the back: key 4 fails the test, so 3 is the first match, although 1 would
    // match from the front.
    EXPECT_EQ(list.LastThat([](const TCountedItem* i) { return i->Key < 4; })->Key, 3);
    EXPECT_EQ(list.FirstThat([](const TCountedItem* i) { return i->Key > 9; }), nullptr);

    TItemList empty;
    EXPECT_EQ(empty.First(), nullptr);
    EXPECT_EQ(empty.Next(nullptr, false), nullptr);
}

TEST(ObjectList, NextWalksBothWaysAndRejectsStrangers) {
    TItemList list;
    AddOwned(list, {1, 2, 3});
    std::vector<int> forward;
    // A null argument starts the walk, at the front or, with false, at the back. Null comes back
    // once the walk runs off the end.
    for (TCountedItem* p = list.Next(nullptr); p != nullptr; p = list.Next(p))
        forward.push_back(p->Key);
    std::vector<int> backward;
    for (TCountedItem* p = list.Next(nullptr, false); p != nullptr; p = list.Next(p, false))
        backward.push_back(p->Key);
    EXPECT_EQ(forward, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(backward, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(list.Next(list.Last()), nullptr);
    EXPECT_EQ(list.Next(list.First(), false), nullptr);

    // It shares key 2 with a stored item, so a lookup by key would wrongly accept it; the plain
    // list goes by address.
    TCountedItem stranger(2);
    EXPECT_EQ(MessageOf([&] { list.Next(&stranger); }), "tObject TCountedItem not in item list");
    EXPECT_EQ(MessageOf([&] { list.FreeObject(&stranger); }),
              "tObject TCountedItem not in item list");
    EXPECT_EQ(list.Count(), 3);
}

TEST(ObjectList, ForEachVisitsEveryOneOf65536Items) {
    // 65536 is one more than a 16-bit unsigned counter can hold, so a loop counting in 16 bits
    // would miss items or never end.
    TItemList list(true, 65536);
    for (int i = 0; i < 65536; ++i) list.AddObject(std::make_unique<TCountedItem>(i));
    long long sum = 0;
    int visits = 0;
    list.ForEach([&](const TCountedItem* item) {
        sum += item->Key;
        ++visits;
    });
    EXPECT_EQ(visits, 65536);
    // The LL suffix is needed because 65535 * 65536 is 4294901760, too large for a 32-bit int
    // before it is halved.
    EXPECT_EQ(sum, 65535LL * 65536 / 2);
}

// ---- sorted list

struct SortedCase {
    const char* name;
    TDuplicates policy;
    std::vector<int> keys;  // added first, in this order
    int probe;              // searched, then added
    bool found;
    // Where Search must point: the first equal item when found, otherwise the place where the key
    // would be inserted.
    int index;
    std::vector<int> after;  // keys after adding the probe; empty when it raises
    const char* error;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const SortedCase& c, std::ostream* os) {
    *os << c.name;
}

class SortedListTable : public testing::TestWithParam<SortedCase> {};

TEST_P(SortedListTable, SearchAndAddFollowThePolicy) {
    const SortedCase& c = GetParam();
    TKeyList list(c.policy);
    for (int key : c.keys) list.AddObject(std::make_unique<TCountedItem>(key));

    TCountedItem key(c.probe);
    int index = -1;
    EXPECT_EQ(list.Search(&key, index), c.found);
    EXPECT_EQ(index, c.index);

    auto probe = std::make_unique<TCountedItem>(c.probe);
    // Kept because a successful add empties probe, and the address is needed later to find the
    // item in the list.
    TCountedItem* raw = probe.get();
    if (c.error != nullptr) {
        EXPECT_EQ(MessageOf([&] { list.AddObject(std::move(probe)); }), c.error);
        EXPECT_EQ(list.Count(), static_cast<int>(c.keys.size()));
        EXPECT_NE(probe, nullptr) << "a refused item stays with the caller";
        return;
    }
    EXPECT_EQ(list.AddObject(std::move(probe)), 0) << "a sorted add returns 0";
    EXPECT_EQ(KeysOf(list), c.after);
    // An ignored duplicate raises nothing and also returns 0, so only the count and the caller's
    // still filled probe show that it was not taken.
    const bool added = c.after.size() > c.keys.size();
    EXPECT_EQ(probe == nullptr, added);
    if (added) {
        EXPECT_EQ(list.Get(c.index), raw) << "the new item sits where Search pointed";
    }
}

// In the accept case 3, 2, 1, 2 is stored as 1, 2, 2, 3, and the probe 2 goes in at index 1,
// before its equals. The lambda's names become part of the test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Policies, SortedListTable,
    testing::Values(
        SortedCase{"EmptyList", dupError, {}, 5, false, 0, {5}, nullptr},
        SortedCase{
            "AcceptFindsFirstEqual", dupAccept, {3, 2, 1, 2}, 2, true, 1, {1, 2, 2, 2, 3}, nullptr},
        SortedCase{"AcceptMissingKey", dupAccept, {1, 3}, 2, false, 1, {1, 2, 3}, nullptr},
        SortedCase{"IgnoreKeepsCount", dupIgnore, {1, 2, 3}, 2, true, 1, {1, 2, 3}, nullptr},
        SortedCase{"IgnoreAddsNewKey", dupIgnore, {1, 3}, 4, false, 2, {1, 3, 4}, nullptr},
        SortedCase{
            "ErrorOnDuplicate", dupError, {1, 2, 3}, 2, true, 1, {}, "Duplicate Object index"},
        SortedCase{"ErrorAddsNewKey", dupError, {3, 1}, 0, false, 0, {0, 1, 3}, nullptr}),
    [](const testing::TestParamInfo<SortedCase>& info) { return std::string(info.param.name); });

TEST(SortedObjectList, PutIsRefusedAndIndexOfGoesByKey) {
    TKeyList list(dupAccept);
    for (int key : {1, 2, 2, 3}) list.AddObject(std::make_unique<TCountedItem>(key));
    EXPECT_EQ(MessageOf([&] { list.Put(0, std::make_unique<TCountedItem>(0)); }),
              "Cannot <Put> an Object in a sorted list!");
    TCountedItem stranger(2);
    // The stranger is not in the list, but its key is, so the index of the first equal item comes
    // back. This differs from the plain list, which answers -1.
    EXPECT_EQ(list.IndexOf(&stranger), 1);
    TCountedItem absent(7);
    EXPECT_EQ(list.IndexOf(&absent), -1);
}

TEST(SortedObjectList, NextAndFreeObjectFindTheVeryItemAmongEqualKeys) {
    TKeyList list(dupAccept);
    for (int i = 0; i < 4; ++i) list.AddObject(std::make_unique<TCountedItem>(5));
    int steps = 0;
    // With four equal keys, finding the current item by key alone would return to the first one
    // each time and never finish; the limit of 10 turns such a loop into a failed check.
    for (TCountedItem* p = list.Next(nullptr); p != nullptr && steps < 10; p = list.Next(p))
        ++steps;
    EXPECT_EQ(steps, 4);

    TCountedItem* last = list.Last();
    const int before = TCountedItem::Live;
    list.FreeObject(last);
    EXPECT_EQ(TCountedItem::Live, before - 1);
    EXPECT_EQ(list.Count(), 3);
    // The item behind last is already freed, so the lambda may compare its address but must not
    // read through it.
    EXPECT_EQ(list.FirstThat([last](const TCountedItem* i) { return i == last; }), nullptr);
}

TEST(SortedObjectList, AViewSortsItemsItDoesNotOwn) {
    std::vector<std::unique_ptr<TCountedItem>> storage;
    for (int key : {4, 1, 3}) storage.push_back(std::make_unique<TCountedItem>(key));
    const int before = TCountedItem::Live;
    {
        TKeyList view(dupAccept, false);
        for (auto& item : storage) view.AddObject(item.get());
        EXPECT_EQ(KeysOf(view), (std::vector<int>{1, 3, 4}));
        view.FreeAll();
    }
    EXPECT_EQ(TCountedItem::Live, before);
}

// ---- streaming

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    // Appending one char at a time keeps zero bytes, which building from a C string would treat as
    // the end.
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string ClassNotFoundMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const EClassNotFound& e) {
        return e.Message();
    }
    return "(no EClassNotFound)";
}

TEST(ObjectListStreaming, EmptyListsRoundTrip) {
    TMemoryStream plain;
    TItemList(false).WriteData(plain);
    // One byte for ownership (0, a view), then the count in four bytes.
    EXPECT_EQ(std::string(plain.Data().begin(), plain.Data().end()), Bytes({0, 0, 0, 0, 0}));

    TMemoryStream sorted;
    TKeyList(dupError).WriteData(sorted);
    // A sorted list puts its duplicate policy in front: 2 for dupError, then 1 for owning, then
    // the four-byte count.
    EXPECT_EQ(std::string(sorted.Data().begin(), sorted.Data().end()), Bytes({2, 1, 0, 0, 0, 0}));

    // Writing leaves the position at the end, so it must go back before reading.
    sorted.SetPosition(0);
    // Built with the opposite policy and ownership, so the values checked below can only have come
    // from the stream.
    TKeyList loaded(dupAccept, false);
    loaded.ReadData(sorted);
    EXPECT_EQ(loaded.Duplicates(), dupError);
    EXPECT_TRUE(loaded.DestroyObjects());
    EXPECT_EQ(loaded.Count(), 0);

    test::TempDir dir;
    TItemList(false).SaveToStream(dir / "list.bin");
    TItemList fromFile;
    fromFile.LoadFromStream(dir / "list.bin");
    EXPECT_FALSE(fromFile.DestroyObjects());
}

TEST(ObjectListStreaming, UnregisteredClassesFailWithTheRegistryErrors) {
    TItemList owning;
    AddOwned(owning, {1});
    TMemoryStream out;
    EXPECT_EQ(ClassNotFoundMessage([&] { owning.WriteData(out); }),
              "Source Class <TCountedItem> not registered");

    TItemList view(false);
    // The view accepts a null item; the error comes only on writing, when there is no object to
    // ask for a class name.
    view.AddObject(static_cast<TCountedItem*>(nullptr));
    EXPECT_EQ(ClassNotFoundMessage([&] { view.WriteData(out); }), "Nil Source Class!");

    // An owning list of one item of class "TFoo" (name in UTF-16LE).
    TMemoryStream in;
    // Ownership 1, count 1 in four bytes, then the name's length in bytes, not characters: 4
    // letters of 2 bytes make 8.
    const std::string record = Bytes({1, 1, 0, 0, 0, 8, 'T', 0, 'F', 0, 'o', 0, 'o', 0});
    in.WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    in.SetPosition(0);
    TItemList target;
    EXPECT_EQ(ClassNotFoundMessage([&] { target.ReadData(in); }), "Class <TFoo> not registered");
    EXPECT_EQ(target.Count(), 0);

    test::TempDir dir;
    EXPECT_THROW(owning.SaveToStream(dir / "failed.bin"), EClassNotFound);
    EXPECT_FALSE(FileExists(dir / "failed.bin")) << "a failed save leaves no partial file";
}

// A class registered only by this test shows the record format end to end.
class TStreamedItem : public TCountedItem {
  public:
    using TCountedItem::TCountedItem;
    // Without its own name the item would be looked up as TCountedItem, which is not registered.
    const char* ClassName() const noexcept override { return "TStreamedItem"; }
};

TEST(ObjectListStreaming, RegisteredClassesRoundTrip) {
    TClassRegistry& registry = TClassRegistry::Instance();
    // Loading needs the factory to make an empty item and the reader to fill in its key; saving
    // uses the writer. The casts are unchecked, so these functions must only be given
    // TStreamedItem objects. Reader and writer must move the same four bytes.
    registry.RegisterClass(
        {"TStreamedItem", [] { return std::make_unique<TStreamedItem>(); },
         [](TObject& item, TStream& s) { s.ReadBuffer(&static_cast<TStreamedItem&>(item).Key, 4); },
         [](const TObject& item, TStream& s) {
             s.WriteBuffer(&static_cast<const TStreamedItem&>(item).Key, 4);
         }});
    // The registry is shared by the process, so the destructor removes the class however the test
    // ends, even through an exception.
    struct Unregister {
        ~Unregister() { TClassRegistry::Instance().UnRegisterClass("TStreamedItem"); }
    } unregister;

    TKeyList list(dupAccept);
    for (int key : {3, 1, 2}) list.AddObject(std::make_unique<TStreamedItem>(key));
    TMemoryStream stream;
    list.WriteData(stream);
    const std::string bytes(stream.Data().begin(), stream.Data().end());
    // The prefix is 7 bytes (policy, ownership, four of count, name length 26), the 26-byte name
    // and the first byte of the key, 34 in all. That key is 1 because items are written in sorted
    // order. The explicit length 26 keeps the literal from ending at its first zero.
    EXPECT_EQ(bytes.substr(0, 8 + 2 * 13),
              Bytes({1, 1, 3, 0, 0, 0, 26}) +
                  std::string("T\0S\0t\0r\0e\0a\0m\0e\0d\0I\0t\0e\0m\0", 26) + Bytes({1}));

    stream.SetPosition(0);
    TKeyList loaded(dupError);
    loaded.ReadData(stream);
    EXPECT_EQ(loaded.Duplicates(), dupAccept);
    EXPECT_EQ(KeysOf(loaded), (std::vector<int>{1, 2, 3}));
    EXPECT_STREQ(loaded.First()->ClassName(), "TStreamedItem");

    // Stored items cannot come back into a view: nothing would own them.
    stream.SetPosition(0);
    TKeyList view(dupAccept, false);
    // The view now holds an item that loaded still owns, and the record brings three more, unlike
    // the empty view that read an empty record earlier.
    view.AddObject(loaded.First());
    EXPECT_EQ(MessageOf([&] { view.ReadData(stream); }),
              "Cannot load objects into a list that does not own its items");
}

}  // namespace
}  // namespace vexa

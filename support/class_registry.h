// The process-wide class registry that list streaming goes through: a record per class with
// a factory and the routines that load and store one object of it. The program registers no
// class, so storing or loading a non-empty list fails with the registry's errors; a program
// that wants to stream its own classes registers them at start-up, before other threads run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/object.h"
#include "support/stream.h"

namespace vexa {

struct tRegisterRec {
    std::string Obj;  // the class name, as its objects' ClassName() gives it
    std::function<std::unique_ptr<TObject>()> Create;
    std::function<void(TObject& item, TStream& s)> DoLoad;
    std::function<void(const TObject& item, TStream& s)> DoStore;
};

class TClassRegistry {
  public:
    static TClassRegistry& Instance();

    // Adds a record or replaces the one with the same class name. Raises EListError for a
    // class name that an object record cannot hold (more than 127 UTF-16 units).
    void RegisterClass(tRegisterRec rec);
    void UnRegisterClass(std::string_view className);
    // Null when the class is not registered. Class names compare ignoring ASCII case.
    const tRegisterRec* Find(std::string_view className) const;

    // One object record: a byte n, the class name in n bytes of UTF-16LE, then what the
    // class's store routine writes. Raises EClassNotFound "Nil Source Class!" for a null item
    // and "Source Class <%s> not registered" for an unregistered one, before writing anything.
    void StoreObject(TStream& s, const TObject* item) const;
    // Reads one object record; raises EClassNotFound "Class <%s> not registered" for a name
    // without a record.
    std::unique_ptr<TObject> LoadObject(TStream& s) const;

  private:
    TClassRegistry() = default;
    // Sorted by class name for binary search.
    std::vector<tRegisterRec> FRecords;
};

}  // namespace vexa

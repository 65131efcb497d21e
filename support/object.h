// TObject: the root of the objects the containers hold. It gives every item a virtual
// destructor (an owning list frees items through their base) and the class name that list
// errors and the class registry print; C++ has no portable run-time class name to rely on.
#pragma once

namespace vexa {

class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;

    // The class's own name; every class whose objects go into lists overrides it.
    virtual const char* ClassName() const noexcept { return "TObject"; }
};

}  // namespace vexa

// A symbolic-link entry restored as a link: its data are the link's text, gathered like any
// entry's bytes (decoded, decrypted and checked), and the link is made only once the entry
// has proved good and its target stays inside the destination.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/reader/entry_target.h"
#include "platform/platform.h"

namespace vexa {

// The longest link text taken from an entry: the system's limit for a path.
inline constexpr int64_t kMaxLinkTarget = PATH_MAX - 1;

// Why a link made `Depth` folders below the destination must not hold `Target`; "" when it
// may. The target is taken from the link's own folder: absolute targets and those that climb
// out of the destination are refused, and so is ".." after a name, since that name may be a
// link itself (x/l -> .. with a link to x/l/.. would lead out).
std::string LinkTargetRefusal(std::string_view Target, size_t Depth);

// Where the link goes: a name in a folder opened below the destination, and whether that
// name holds a file or link the overwrite rule lets the new link replace.
struct TLinkPlace {
    std::shared_ptr<const TFolderHandle> Folder;
    std::string Name;
    size_t Depth = 0;  // folders between the destination and Folder
    bool Replace = false;
};

class TLinkTarget final : public TEntryTarget {
  public:
    explicit TLinkTarget(TLinkPlace Place) : FPlace(std::move(Place)) {}
    void Write(std::span<const uint8_t> Bytes) override;
    bool Commit() override;
    std::string CommitFailure() const override { return FWhy; }

  private:
    bool ReplaceWithLink();

    TLinkPlace FPlace;
    std::string FText;
    std::string FWhy;
};

}  // namespace vexa

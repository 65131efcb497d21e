#include "engine/reader/link_target.h"

#include <cerrno>

#include "engine/reader/entry_output_file.h"

namespace vexa {

namespace {

constexpr const char* kLeavesDestination = "symbolic link pointing outside the destination";

std::string CannotCreateLink(int error) {
    return "cannot create symbolic link: " + SysErrorMessage(error);
}

}  // namespace

std::string LinkTargetRefusal(std::string_view Target, size_t Depth) {
    if (Target.empty()) return "symbolic link without a target";
    if (Target.find('\0') != std::string_view::npos) return "symbolic link target holds a NUL byte";
    if (Target.front() == '/') return kLeavesDestination;
    size_t level = Depth;  // below the destination, taken by the names alone
    size_t names = 0;      // names gone down into and not climbed back over
    bool overAName = false;
    while (!Target.empty()) {
        const size_t slash = Target.find('/');
        const std::string_view part = Target.substr(0, slash);
        Target = slash == std::string_view::npos ? std::string_view{} : Target.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            ++names;
            ++level;
            continue;
        }
        if (level == 0) return kLeavesDestination;
        --level;
        if (names > 0) {
            overAName = true;
            --names;
        }
    }
    if (overAName) return "symbolic link target climbs back after a name (which may be a link)";
    return {};
}

void TLinkTarget::Write(std::span<const uint8_t> Bytes) {
    // The extraction never passes more than the declared size, which is bounded before.
    const size_t room =
        static_cast<size_t>(kMaxLinkTarget) - std::min(FText.size(), size_t{kMaxLinkTarget});
    FText.append(reinterpret_cast<const char*>(Bytes.data()), std::min(Bytes.size(), room));
}

bool TLinkTarget::Commit() {
    FWhy = LinkTargetRefusal(FText, FPlace.Depth);
    if (!FWhy.empty()) return false;
    if (FPlace.Replace) return ReplaceWithLink();
    if (CreateSymLinkAt(*FPlace.Folder, FText, FPlace.Name)) return true;
    FWhy = CannotCreateLink(GetLastOSError());
    return false;
}

// Made under a name of its own, then renamed over the old file or link: the name never goes
// missing, and nothing is written through what was there.
bool TLinkTarget::ReplaceWithLink() {
    int error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        const std::string temp = TemporaryNameBeside();
        if (!CreateSymLinkAt(*FPlace.Folder, FText, temp)) {
            error = GetLastOSError();
            continue;
        }
        if (RenameAt(*FPlace.Folder, temp, FPlace.Name)) return true;
        error = GetLastOSError();
        DeleteFileAt(*FPlace.Folder, temp);
        break;
    }
    FWhy = CannotCreateLink(error);
    return false;
}

}  // namespace vexa

#include "engine/reader/entry_path.h"

namespace vexa {

namespace {

// The operating system stops reading a name at its first NUL, so that is what counts.
std::string_view AsSystemSeesIt(std::string_view component) {
    const size_t nul = component.find('\0');
    return nul == std::string_view::npos ? component : component.substr(0, nul);
}

bool IsUnsafeComponent(std::string_view component) {
    const std::string_view seen = AsSystemSeesIt(component);
    return seen.empty() || seen == "." || seen == "..";
}

}  // namespace

std::string ContainedRelativeFolder(std::string_view storedDir) {
    std::string_view rest = storedDir;
    // A drive prefix ("C:x/", "C:/x/") is dropped as the drive-letter rule of the format asks.
    if (rest.size() >= 2 && rest[0] != '/' && rest[1] == ':') rest.remove_prefix(2);
    std::string result;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (IsUnsafeComponent(component)) continue;
        result.append(component);
        result.push_back('/');
    }
    return result;
}

std::string FolderUnderDestination(std::string_view destDir, std::string_view relFolder) {
    std::string result(destDir);
    if (!result.empty() && result.back() != '/') result.push_back('/');
    result.append(relFolder);
    return result;
}

bool IsUnusableFileName(std::string_view name) {
    return IsUnsafeComponent(name);
}

}  // namespace vexa

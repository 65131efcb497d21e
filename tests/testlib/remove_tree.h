// Removing a folder with everything in it, however deep and whatever its permissions; header
// only, so that the fuzz targets (which link the library alone) use it too.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vexa::test {

namespace detail {

// Unlinks every entry of the folder that is not a folder itself and gives back the name of
// one sub-folder, made accessible first ("" when none is left).
inline std::string RemoveFilesAndFindFolder(int folder) {
    const int copy = dup(folder);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (d == nullptr) {
        if (copy >= 0) close(copy);
        return {};
    }
    rewinddir(d);  // the copy shares its position with earlier walks of the same folder
    std::string sub;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            unlinkat(folder, name.c_str(), 0);
        } else if (sub.empty()) {
            fchmodat(folder, name.c_str(), 0700, 0);
            sub = name;
        }
    }
    closedir(d);
    return sub;
}

}  // namespace detail

// Removes root and everything below it; links are removed, never followed.
inline void RemoveTree(const std::string& root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        unlink(root.c_str());
        return;
    }
    // Goes down by names relative to an open folder and back up through "..", so neither
    // the depth of the tree nor the length of its paths matters.
    std::vector<std::string> below;
    for (;;) {
        fchmod(fd, 0700);
        const std::string sub = detail::RemoveFilesAndFindFolder(fd);
        if (!sub.empty()) {
            const int child = openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (child < 0) break;
            close(fd);
            fd = child;
            below.push_back(sub);
            continue;
        }
        if (below.empty()) break;
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = parent;
        if (fd < 0 || unlinkat(fd, below.back().c_str(), AT_REMOVEDIR) != 0) break;
        below.pop_back();
    }
    if (fd >= 0) close(fd);
    rmdir(root.c_str());
}

}  // namespace vexa::test

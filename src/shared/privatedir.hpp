// Folders that only this user may write: a download is written into one, so no other user can
// put a file or a link in its way. Shared by the policy service's model folder and the skill's
// checkpoint area.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace privatedir {

/// Refuses an existing `dir` that is not a real directory (a symbolic link is refused), is owned
/// by another user or is writable by group or others: std::runtime_error "<dir> <why>". A folder
/// that cannot be inspected (a missing one too) is a std::system_error with its errno.
inline void check(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot inspect folder " + dir);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a directory");
    if (st.st_uid != geteuid()) throw std::runtime_error(dir + " is owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw std::runtime_error(dir + " is writable by group or others");
}

}  // namespace privatedir

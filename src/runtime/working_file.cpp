#include "runtime/working_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/unique_fd.h"

namespace tech_cli {
namespace {

// Fills *why (when asked for) with first and second joined, and returns
// -1 with errno set to err.
int refuse(WorkingFileRefusal *why, int err, const char *first, const char *second = "") {
    if (why != nullptr) {
        std::snprintf(why->data(), why->size(), "%s%s", first, second);
    }
    errno = err;
    return -1;
}

}  // namespace

const char *file_kind(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

int open_working_file(const char *path, int flags, struct stat *st, WorkingFileRefusal *why,
                      mode_t mode) {
    if (why != nullptr) {
        why->fill('\0');
    }
    if (path == nullptr) {
        return refuse(why, EINVAL, std::strerror(EINVAL));
    }
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
    // blocking the open, and one with a reader opens at once so that fstat
    // can turn it away. O_NOCTTY: a terminal device never becomes the
    // caller's controlling terminal.
    UniqueFd fd(::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        const int err = errno;
        struct stat link;
        if (err == ELOOP && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            return refuse(why, err, "it is a symbolic link");
        }
        return refuse(why, err, std::strerror(err));
    }
    struct stat own;
    struct stat *status = st != nullptr ? st : &own;
    if (::fstat(fd.get(), status) != 0) {
        return refuse(why, errno, std::strerror(errno));
    }
    if (!S_ISREG(status->st_mode)) {
        return refuse(why, ENXIO, "it is ", file_kind(status->st_mode));
    }
    // A second name means the file also lives somewhere else, perhaps
    // outside the working directory: never append to it or empty it.
    if (status->st_nlink > 1) {
        std::array<char, 32> links{};
        std::snprintf(links.data(), links.size(), "%lu links",
                      static_cast<unsigned long>(status->st_nlink));
        return refuse(why, EMLINK, "it has ", links.data());
    }
    return fd.release();
}

}  // namespace tech_cli

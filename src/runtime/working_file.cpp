#include "runtime/working_file.h"

#include <fcntl.h>

#include <cerrno>

#include "runtime/unique_fd.h"

namespace tech_cli {

int open_working_file(const char *path, int flags, struct stat *st) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
    // blocking the open, and one with a reader opens at once so that fstat
    // can turn it away. O_NOCTTY: a terminal device never becomes the
    // caller's controlling terminal.
    UniqueFd fd(
        ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kWorkingFileMode));
    if (!fd.valid()) {
        return -1;
    }
    struct stat own;
    struct stat *status = st != nullptr ? st : &own;
    if (::fstat(fd.get(), status) != 0) {
        return -1;
    }
    if (!S_ISREG(status->st_mode)) {
        errno = ENXIO;
        return -1;
    }
    // A second name means the file also lives somewhere else, perhaps
    // outside the working directory: never append to it or empty it.
    if (status->st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    return fd.release();
}

}  // namespace tech_cli

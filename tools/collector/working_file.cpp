#include "working_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tech_collector {

void note(const char *fmt, ...) {
    std::array<char, 1024> line{};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "tech-collector: %s\n", line.data());
}

namespace {

const char *file_type(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

}  // namespace

tech_cli::UniqueFd open_regular(const std::string &path, int flags, std::string *why) {
    tech_cli::UniqueFd fd(
        open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd.valid()) {
        *why = std::strerror(errno);
        return fd;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = std::strerror(errno);
        fd.reset();
        return fd;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = std::string("it is ") + file_type(st.st_mode);
        fd.reset();
        errno = EINVAL;
        return fd;
    }
    if (st.st_nlink != 1) {
        *why = "it has " + std::to_string(st.st_nlink) + " links";
        fd.reset();
        errno = EMLINK;
        return fd;
    }
    return fd;
}

bool read_all(int fd, std::string *out) {
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(buf.data(), static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view data, std::size_t *written) {
    std::size_t done = 0;
    auto report = [&] {
        if (written != nullptr) {
            *written = done;
        }
    };
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            report();
            return false;
        }
        done += static_cast<std::size_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    report();
    return true;
}

}  // namespace tech_collector

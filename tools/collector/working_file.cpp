#include "working_file.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tech_collector {

namespace {

// A diagnostic is one line of the collector's stderr; a longer one is cut.
constexpr std::size_t kNoteSize = 1024;
// Reads of a store or spool file go in pieces of this size.
constexpr std::size_t kReadPiece = 65536;

}  // namespace

void note(const char *fmt, ...) {
    std::array<char, kNoteSize> line{};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "tech-collector: %s\n", line.data());
}

bool read_all(int fd, std::string *out) {
    std::array<char, kReadPiece> buf;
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

// Small pieces shared by the tech-bundle units: the owning descriptor, clock
// readings, and the names the bundle gives its members.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/unique_fd.h"

namespace tech_bundle {

// A descriptor closed with its holder (errno kept across the close).
using Fd = tech_cli::UniqueFd;

// Milliseconds on the monotonic clock.
int64_t now_ms();
// Wall-clock time as "2026-12-23T19:07:44Z".
std::string iso_utc(int64_t unix_s);
// Wall-clock time as "20261223T190744Z", for the bundle's name.
std::string compact_utc(int64_t unix_s);

// Appends c to out, a control byte (below 0x20, or 0x7f) as "\xHH", so
// that no registered text or output can move a cursor or end a line.
void append_visible(std::string *out, char c);
// The text with every control byte as "\xHH" (append_visible).
std::string visible(std::string_view text);
// A relative member name for an arbitrary path: no empty, "." or ".."
// components, no leading slash, control bytes replaced.
std::string safe_relative(std::string_view path);
// Host name usable in a file name.
std::string host_name_for_file(std::string_view host);

// "tech-bundle: TEXT" and a line end on standard error.
void say(const std::string &text);

// An unnamed file in dir, gone when closed (mode 0600); where the file
// system has no O_TMPFILE, one created exclusively as ".tech-bundle-TAG-*"
// and unlinked at once.
Fd unnamed_file(const std::string &dir, const char *tag);

// Up to max bytes, read by read_at(buffer, length, offset so far) until it
// gives 0 or fails (EINTR is tried again).
template <typename ReadAt>
std::string read_up_to(std::size_t max, ReadAt read_at) {
    std::string text(max, '\0');
    std::size_t have = 0;
    while (have < max) {
        const ssize_t n = read_at(text.data() + have, max - have, have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
}

// Whole write; false with errno set on failure.
bool write_all(int fd, const void *data, std::size_t len);

}  // namespace tech_bundle

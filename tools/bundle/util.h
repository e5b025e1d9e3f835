// Small pieces shared by the tech-bundle units: the owning descriptor, clock
// readings, and the names the bundle gives its members.
#pragma once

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

// Whole write; false with errno set on failure.
bool write_all(int fd, const void *data, std::size_t len);

}  // namespace tech_bundle

/*
 * Wraps the clock, text and descriptor calls that the bundle code shares. Text from outside is
 * rewritten byte by byte, either into names fit for files or into a form that a terminal shows
 * without acting on it. Messages for standard error go through the same full-write loop that other
 * callers use for their descriptors. No state is kept between calls.
 */
#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace tech_bundle {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static std::string format_utc(int64_t unix_s, const char *fmt) {
    const time_t t = static_cast<time_t>(unix_s);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    const std::size_t n = strftime(buf, sizeof buf, fmt, &parts);
    // The length comes from strftime, which gives 0 when the text does not fit and leaves the
    // buffer undefined; the result is then empty.
    return std::string(buf, n);
}

std::string iso_utc(int64_t unix_s) {
    return format_utc(unix_s, "%Y-%m-%dT%H:%M:%SZ");
}

std::string compact_utc(int64_t unix_s) {
    return format_utc(unix_s, "%Y%m%dT%H%M%SZ");
}

// One path component made harmless: control bytes, bytes above ASCII and
// backslashes become '_' (so every member name is plain ASCII in the
// manifest too), and "." or ".." becomes a name no extractor treats
// specially.
static std::string safe_component(std::string_view part) {
    if (part == "..") {
        return "__";
    }
    if (part == ".") {
        return "_";
    }
    std::string out;
    for (const char c : part) {
        // Unsigned, because a plain char above ASCII may be negative and would pass for a control
        // byte in the comparison.
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte >= 0x7f || c == '\\') ? '_' : c;
    }
    return out;
}

std::string safe_relative(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        const std::size_t end = path.find('/');
        const std::string_view part = path.substr(0, end);
        // Empty parts come from leading, doubled or trailing slashes and are dropped: "/a//../b/"
        // gives "a/__/b".
        if (!part.empty()) {
            if (!out.empty()) {
                out += '/';
            }
            out += safe_component(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        path.remove_prefix(end + 1);
    }
    // An empty path, or one of slashes alone, still needs a name.
    return out.empty() ? "_" : out;
}

std::string host_name_for_file(std::string_view host) {
    std::string out;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_';
        out += plain ? c : '_';
        // Each input byte adds one character, so the name stops at exactly 64.
        if (out.size() >= 64) {
            break;
        }
    }
    return out.empty() ? "localhost" : out;
}

bool write_all(int fd, const void *data, std::size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take only part of the data; the loop goes on with the rest.
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void append_visible(std::string *out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    if (byte < 0x20 || byte == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        *out += hex;
    } else {
        *out += c;
    }
}

void say(const std::string &text) {
    const std::string s = "tech-bundle: " + text + "\n";
    write_all(2, s.data(), s.size());
}

std::string visible(std::string_view text) {
    std::string out;
    for (const char c : text) {
        append_visible(&out, c);
    }
    return out;
}

Fd unnamed_file(const std::string &dir, const char *tag) {
    Fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // Only these three errors lead to the named file. With another one, such as a full disk or a
    // denied directory, the invalid descriptor goes back with errno telling why.
    if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::string name = dir + "/.tech-bundle-" + tag + "-XXXXXX";
    // mkostemp writes the chosen name over the X's in place, so name is then the one to unlink.
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) {
        unlink(name.c_str());
    }
    return fd;
}

}  // namespace tech_bundle

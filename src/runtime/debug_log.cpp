// The debug log. It keeps no state: the log is found below the temporary
// root, opened and closed for every record.
#include "runtime/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "runtime/export.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "runtime/working_path.h"

namespace tech_cli {
namespace {

static_assert(kStampLength + kMaxMessage == kPathSize - 1);

// "Mmm dd hh:mm:ss " of the current local time: characters 4 to 19 of the
// ctime text, formed in storage private to the call.
void time_stamp(char (&out)[kStampLength]) {
    constexpr std::size_t kCtimeSize = 26;  // what ctime_r requires
    constexpr std::size_t kStampOffset = 4;
    char text[kCtimeSize] = {};
    const std::time_t now = std::time(nullptr);
    if (::ctime_r(&now, text) == nullptr) {
        std::memset(out, ' ', sizeof out);  // no text for this time: a blank stamp
        return;
    }
    std::memcpy(out, text + kStampOffset, sizeof out);
}

// The line end a format closes its message with: "\r\n", "\n" or none.
std::string_view line_end_of(const char *fmt) {
    const std::string_view f(fmt);
    if (f.ends_with("\r\n")) {
        return "\r\n";
    }
    return f.ends_with('\n') ? "\n" : "";
}

// Length of the message that goes into the record: all of it when it fits
// kMaxMessage, otherwise its head with the format's line end moved up to
// close it within kMaxMessage, so that the next record starts a line.
std::size_t keep_line_end(char (&message)[kPathSize], std::string_view line_end) {
    const std::size_t length = ::strnlen(message, kPathSize);
    if (length <= kMaxMessage) {
        return length;
    }
    const std::size_t head = kMaxMessage - line_end.size();
    std::memcpy(message + head, line_end.data(), line_end.size());
    return kMaxMessage;
}

void write_record(const char *fmt, std::va_list args) {
    char message[kPathSize] = {};
    std::vsnprintf(message, sizeof message, fmt, args);

    char record[kPathSize] = {};
    char stamp[kStampLength];
    time_stamp(stamp);
    std::memcpy(record, stamp, kStampLength);
    const std::size_t length = keep_line_end(message, line_end_of(fmt));
    std::memcpy(record + kStampLength, message, length);

    const PathBuffer path = working_path(kDebugLogName);
    if (path[0] == '\0') {
        return;  // no working directory: the record is lost
    }
    // Only a regular file with one name takes records: a link, FIFO,
    // device or second name at the log's place loses the record instead of
    // redirecting, blocking or emptying anything. The size comes from the
    // open descriptor, not a second lookup.
    struct stat st;
    UniqueFd fd(open_working_file(path.data(), O_WRONLY | O_APPEND | O_CREAT, &st));
    if (!fd.valid()) {
        return;
    }
    if (st.st_size > kMaxLogSize) {
        // The descriptor appends, so the record becomes the first of the file.
        const int truncated = ::ftruncate(fd.get(), 0);
        (void)truncated;
    }
    const ssize_t written = ::write(fd.get(), record, kStampLength + length);
    (void)written;
}

}  // namespace

void debug_log_v(const char *fmt, std::va_list args) {
    if (fmt == nullptr) {
        return;
    }
    // Callers log strerror(errno) after other steps and go on using errno.
    const int saved = errno;
    write_record(fmt, args);
    errno = saved;
}

void debug_log(const char *fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    debug_log_v(fmt, args);
    va_end(args);
}

}  // namespace tech_cli

TECH_CLI_API void tech_cli_debug(const char *fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    tech_cli::debug_log_v(fmt, args);
    va_end(args);
}

/*
 * Collects what a report says about the machine it was made on, in two independent steps. The
 * first, built on read_identity, asks only the local system (host name, kernel, boot id, uptime,
 * clock and zone), and a fact it cannot read is left empty or, for the uptime, -1 instead of
 * failing the whole. The second, ask_device_version, runs one command through the same runner as a
 * list of one, and only after why_not_asked finds no reason against it. Its answer is redacted,
 * split into lines and then filed by status, either as lines or as a short detail.
 */
#include "identity.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <tech_cli_version.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signals.h"
#include "util.h"

namespace tech_bundle {

namespace {

constexpr const char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
constexpr const char kUptimePath[] = "/proc/uptime";
constexpr const char kZoneinfo[] = "/usr/share/zoneinfo/";
constexpr std::size_t kMaxZoneId = 64;
// The least time the question is worth asking with.
constexpr int64_t kVersionLeastMs = 200;
constexpr int64_t kVersionGraceMs = 500;
constexpr std::size_t kDetailBytes = 200;

// A small file of /proc, read whole (at most max bytes).
std::string read_small(const char *path, std::size_t max) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return "";
    }
    // The offset is ignored because read moves the descriptor's own position; captured_text uses
    // pread and does need it.
    return read_up_to(
        max, [&fd](char *buf, std::size_t len, std::size_t) { return read(fd.get(), buf, len); });
}

// The boot id as the kernel gives it: 36 characters of hex digits and
// hyphens; anything else reads as unknown.
std::string boot_id() {
    // The limit leaves room for the 36 characters and a line end, while a longer text still fails
    // the size check below.
    std::string id = read_small(kBootIdPath, 64);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    const bool plain = id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
                       });
    return plain ? id : "";
}

// Only the first number counts, as strtod stops at the space after it: "351.20 1380.11" gives
// 351.2. Text without a number, or a negative one, gives -1, so 0 stays a real uptime.
double uptime_s() {
    const std::string text = read_small(kUptimePath, 64);
    char *end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    return end != text.c_str() && s >= 0 ? s : -1;
}

// "+01:00", "-03:30" from seconds east of UTC.
std::string offset_text(long east_s) {
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // becomes 12600, then 3 hours and 210 % 60 = 30 minutes, "-03:30". Odd seconds are dropped.
    const char sign = east_s < 0 ? '-' : '+';
    const long a = east_s < 0 ? -east_s : east_s;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
    return buf;
}

bool printable_id(const std::string &s) {
    return !s.empty() && s.size() <= kMaxZoneId &&
           std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The zone's name as the system knows it: TZ when it names a zoneinfo
// file (not a rule such as "EST5EDT,M3.2.0,M11.1.0"), else the zoneinfo
// file that /etc/localtime links to; "" when neither says.
std::string zone_id() {
    // The 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" gives
    // "Europe/Paris"; relative link targets work too.
    const auto below_zoneinfo = [](const std::string &path) {
        const std::size_t at = path.find("zoneinfo/");
        return at == std::string::npos ? "" : path.substr(at + 9);
    };
    // A TZ that is set and not empty decides alone. When it gives no usable name the result is "",
    // not the name behind /etc/localtime, since local time follows TZ and the two could disagree.
    if (const char *tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string s = tz[0] == ':' ? tz + 1 : tz;
        // An absolute path is only cut down to its name; a relative one must exist below
        // kZoneinfo, and ".." is refused so that the lookup cannot leave that directory.
        if (s.rfind('/', 0) == 0) {
            s = below_zoneinfo(s);
        } else if (s.find("..") != std::string::npos ||
                   access((std::string(kZoneinfo) + s).c_str(), R_OK) != 0) {
            s.clear();
        }
        return printable_id(s) ? s : "";
    }
    char target[256] = {};
    // readlink adds no terminator, so the string is built from the length it returns.
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    const std::string s =
        below_zoneinfo(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "");
    return printable_id(s) ? s : "";
}

void read_clock(int64_t unix_s, Identity *id) {
    // localtime_r need not read TZ itself, so tzset comes first. The UTC fields are filled before
    // the conversion and stay valid if it fails.
    tzset();
    const time_t t = static_cast<time_t>(unix_s);
    tm local{};
    id->clock_unix = unix_s;
    id->clock_utc = iso_utc(unix_s);
    if (localtime_r(&t, &local) == nullptr) {
        return;
    }
    char buf[64];
    const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    id->utc_offset = offset_text(local.tm_gmtoff);
    id->clock_local = std::string(buf, n) + id->utc_offset;
    id->zone = local.tm_zone != nullptr ? local.tm_zone : "";
    id->zone_id = zone_id();
}

// The answer's lines: CRs dropped, blank lines at either end left out, at
// most kVersionMaxLines. Control bytes stay; the page and the manifest
// escape them.
std::vector<std::string> answer_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size() && lines.size() < kVersionMaxLines) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        // Leading blank lines are not stored and so do not count towards the limit; inner ones do.
        // "\r\nA\n\nB\n\n" ends as "A", "", "B", the last blank being popped below.
        if (!line.empty() || !lines.empty()) {
            lines.push_back(std::move(line));
        }
        at = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

}  // namespace

Identity read_identity(int64_t start_unix) {
    Identity id;
    char host[256] = {};
    // The zeroed array and the length one short keep the name terminated even when it is cut.
    gethostname(host, sizeof host - 1);
    id.host = host;
    utsname u{};
    if (uname(&u) == 0) {
        id.kernel_name = u.sysname;
        id.kernel_release = u.release;
        id.kernel_version = u.version;
        id.machine = u.machine;
    }
    id.program_version = TECH_CLI_VERSION_STRING;
    id.library_version = TECH_CLI_VERSION_STRING;
    id.boot_id = boot_id();
    id.uptime_s = uptime_s();
    read_clock(start_unix, &id);
    return id;
}

namespace {

// What the answer printed: the captured file's bytes, or the reason the
// command could not start.
std::string captured_text(const Captured &cap) {
    if (cap.fd < 0) {
        return cap.text;
    }
    return read_up_to(static_cast<std::size_t>(cap.len),
                      [&cap](char *buf, std::size_t len, std::size_t at) {
                          return pread(cap.fd, buf, len, static_cast<off_t>(at));
                      });
}

// Why the question is not asked at all, or "" when it is.
std::string why_not_asked(const VersionQuestion &q, int64_t left) {
    std::string error;
    if (!q.allowed) {
        return "matches no --allow-command pattern";
    }
    if (stop_requested()) {
        return "the run was stopped";
    }
    // The question may use at most a quarter of the time left: 799 ms gives 199 and is refused,
    // 800 gives 200. A deadline already past gives a negative number and is refused too.
    if (std::min(kVersionTimeoutMs, left / 4) < kVersionLeastMs) {
        return "too little time left";
    }
    return runner_startable(q.cli, &error) ? "" : error;
}

}  // namespace

void ask_device_version(const VersionQuestion &q, DeviceVersion *out) {
    *out = DeviceVersion{};
    const int64_t left = q.deadline_ms - now_ms();
    out->detail = why_not_asked(q, left);
    if (!out->detail.empty()) {
        return;
    }
    std::vector<CommandResult> one(1);
    one[0].text = kVersionCommand;
    RunLimits limits;
    limits.cli = q.cli;
    // The same formula and the same left as in why_not_asked, so the timeout is never below
    // kVersionLeastMs here.
    limits.command_timeout_ms = std::min(kVersionTimeoutMs, left / 4);
    limits.kill_grace_ms = kVersionGraceMs;
    limits.max_output = kVersionMaxOutput;
    limits.jobs = 1;
    limits.deadline_ms = q.deadline_ms;
    limits.temp_dir = q.temp_dir;
    std::string text;
    std::string error;
    // If this is never called, text stays empty and so do the lines made from it.
    const auto on_output = [&text](CommandResult &, Captured &cap) { text = captured_text(cap); };
    const StopReason why = run_commands(&one, limits, on_output, RunObserver{}, &error);
    // Redaction comes before the split, so both the lines and the detail are taken from redacted
    // text.
    if (q.redactor != nullptr) {
        q.redactor->apply(&text);
    }
    const CommandResult &res = one[0];
    out->status = res.status;
    out->exited = res.exited;
    out->exit_code = res.exit_code;
    out->duration_ms = res.duration_ms;
    std::vector<std::string> lines = answer_lines(text);
    // Tested first because the runner's own failure overrides whatever status the single result
    // holds.
    if (why == StopReason::no_runner) {
        out->status = CommandStatus::kNotRun;
        out->detail = error;
    } else if (res.status == CommandStatus::kOk || res.status == CommandStatus::kTruncated) {
        out->lines = std::move(lines);
    } else if (res.status == CommandStatus::kNotRun) {
        out->detail = "the run stopped before it was asked";
    } else if (!lines.empty()) {
        // For any other status the output serves as the reason, not as an answer: lines stays
        // empty and the first line, never blank after answer_lines, is kept up to kDetailBytes.
        out->detail = lines.front().substr(0, kDetailBytes);
    }
}

}  // namespace tech_bundle

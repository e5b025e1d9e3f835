// What identifies the device and the moment of the bundle: host name,
// kernel, the versions of this program and of the library, the boot, the
// clock, and the device's own "show version" when the runner answers it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "redact.h"
#include "runner.h"

namespace tech_bundle {

// The device's answer to "show version", asked before the commands run.
// Only an answer that ended ok (or was cut at its cap) gives lines; any
// other outcome leaves them out and says why, and is never one of the
// bundle's commands: a runner need not know the command.
struct DeviceVersion {
    // ok truncated failed timed-out, or not-run (never asked: no runner, a
    // site's --allow-command list without it, no time left, a stop)
    CommandStatus status = CommandStatus::kNotRun;
    std::string detail;  // why not-run, or the first line of a failed answer
    bool exited = false;
    int exit_code = 0;
    int64_t duration_ms = 0;
    std::vector<std::string> lines;
};

struct Identity {
    std::string host;
    std::string kernel_name;  // uname: sysname, release, version, machine
    std::string kernel_release;
    std::string kernel_version;
    std::string machine;
    std::string program_version;
    std::string library_version;
    std::string boot_id;      // "" when it cannot be read
    double uptime_s = -1;     // below 0 when it cannot be read
    int64_t clock_unix = 0;   // the bundle's start
    std::string clock_utc;    // 2026-12-25T10:19:33Z
    std::string clock_local;  // 2026-12-25T11:19:33+01:00
    std::string zone;         // the zone's abbreviation: CET
    std::string utc_offset;   // +01:00
    std::string zone_id;      // Europe/Berlin, when known
    DeviceVersion device;
};

// The command asked, its time limit and its output cap.
constexpr const char kVersionCommand[] = "show version";
constexpr int64_t kVersionTimeoutMs = 5000;
constexpr uint64_t kVersionMaxOutput = 16 << 10;
constexpr std::size_t kVersionMaxLines = 64;

// Everything but the device's answer, read now; the clock is given (the
// bundle's start) so that it matches the rest of the bundle.
Identity read_identity(int64_t start_unix);

struct VersionQuestion {
    std::vector<std::string> cli;  // the runner
    bool allowed = true;           // by --allow-command
    const Redactor *redactor = nullptr;
    std::string temp_dir;
    int64_t deadline_ms = 0;  // monotonic end of the whole run
};

// Asks the runner for "show version" with a short limit: at most
// kVersionTimeoutMs, and a quarter of the time left, so that a runner that
// hangs on it leaves the commands their time. The answer is redacted.
void ask_device_version(const VersionQuestion &q, DeviceVersion *out);

}  // namespace tech_bundle

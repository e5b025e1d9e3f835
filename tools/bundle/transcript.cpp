#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle.h"
#include "collect/banner.h"
#include "util.h"

namespace tech_bundle {

std::string banner(const std::string &command) {
    // The text may hold control bytes (an escape sequence, a line end):
    // a terminal that shows the transcript gets them escaped.
    return tech_cli::kBannerHead + visible(command) + tech_cli::kBannerTail;
}

namespace {

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// A timed-out command ended at its own limit, or earlier by the run's end
// (--timeout, a signal); what of its output was cut.
void timed_out_lines(const CommandResult &c, double command_timeout_s,
                     std::vector<std::string> *lines) {
    const auto limit_ms = static_cast<int64_t>(command_timeout_s * 1000);
    lines->push_back(c.duration_ms >= limit_ms
                         ? "timed out after " + seconds(command_timeout_s) + " s"
                         : "stopped after " + seconds(std::round(c.duration_ms / 100.0) / 10) +
                               " s: the run was stopped");
    if (c.cut_bytes > 0) {
        lines->push_back("output cut: " + std::to_string(c.cut_bytes) + " bytes left out");
    }
    if (!c.detail.empty()) {
        lines->push_back("output cut: " + c.detail);  // the folder filled up as well
    }
}

}  // namespace

std::string status_lines(const CommandResult &c, double command_timeout_s, bool ends_line) {
    std::vector<std::string> lines;
    const auto ended = [&] {
        if (c.term_signal != 0) {
            lines.push_back("ended by signal " + std::to_string(c.term_signal));
        } else if (c.exited && c.exit_code != 0) {
            lines.push_back("failed: exit status " + std::to_string(c.exit_code));
        }
    };
    switch (c.status) {
        case CommandStatus::kTimedOut:
            timed_out_lines(c, command_timeout_s, &lines);
            break;
        case CommandStatus::kTruncated:
            lines.push_back("output cut: " + std::to_string(c.cut_bytes) + " bytes left out");
            ended();
            break;
        case CommandStatus::kNoSpace:
            lines.push_back("output cut: " + c.detail);
            ended();
            break;
        case CommandStatus::kFailed:
            ended();
            if (lines.empty()) {
                lines.push_back("failed");
            }
            break;
        case CommandStatus::kNotRun:
            lines.push_back("not run: the run was stopped before it started");
            break;
        case CommandStatus::kNotAllowed:
            lines.push_back("not run: " + c.detail);
            break;
        case CommandStatus::kOk:
        case CommandStatus::kUntrusted:
            break;
    }
    std::string s;
    for (const std::string &line : lines) {
        s += "% " + visible(line) + "\r\n";
    }
    return s.empty() || ends_line ? s : "\r\n" + s;
}

}  // namespace tech_bundle

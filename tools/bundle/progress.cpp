/*
 * Writes progress to descriptor 2 in one of two modes: tick() redraws a single line in place on a
 * terminal, and finished() writes a line per command elsewhere. The shared flag dirty_ is set by
 * tick() and tells line() that an updating line must be erased before a lasting one is written.
 * observer() ties both modes to a run, and each method returns early when the mode is not its own.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "util.h"

namespace tech_bundle {

std::string printable(const std::string &text, std::size_t max) {
    std::string out;
    for (const char c : text) {
        append_visible(&out, c);
        // Tested after the append, so an escape stays whole and the result can pass max by its
        // last bytes and the dots.
        if (out.size() >= max) {
            out += "...";
            break;
        }
    }
    return out;
}

void Progress::clear() {
    if (dirty_) {
        static const char kClear[] = "\r\x1b[K";
        // The minus one keeps the string's closing NUL off the terminal.
        write_all(2, kClear, sizeof kClear - 1);
        dirty_ = false;
    }
}

void Progress::tick(int done, int total, const std::vector<RunningView> &running) {
    if (quiet_ || !terminal_) {
        return;
    }
    // The command running longest is the one worth showing.
    const RunningView *longest = nullptr;
    for (const RunningView &v : running) {
        if (longest == nullptr || v.elapsed_ms > longest->elapsed_ms) {
            longest = &v;
        }
    }
    char head[64];
    std::snprintf(head, sizeof head, "\r\x1b[K[%d/%d] %zu running", done, total, running.size());
    std::string s = head;
    if (longest != nullptr) {
        char secs[32];
        std::snprintf(secs, sizeof secs, " (%.1f s)",
                      static_cast<double>(longest->elapsed_ms) / 1000);
        s += ": " + printable(*longest->text) + secs;
    }
    write_all(2, s.data(), s.size());
    dirty_ = true;
}

void Progress::finished(int done, int total, const CommandResult &r) {
    if (quiet_ || terminal_) {
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.1f s)\n", static_cast<double>(r.duration_ms) / 1000);
    const std::string s = "tech-bundle: [" + std::to_string(done) + "/" + std::to_string(total) +
                          "] " + printable(r.text) + ": " + word(r.status) + buf;
    write_all(2, s.data(), s.size());
}

void Progress::line(const std::string &text, bool important) {
    if (quiet_ && !important) {
        return;
    }
    clear();
    const std::string s = "tech-bundle: " + text + "\n";
    write_all(2, s.data(), s.size());
}

// The callbacks hold this, so the Progress must outlive the observer.
RunObserver Progress::observer() {
    RunObserver o;
    o.tick = [this](int done, int total, const std::vector<RunningView> &running) {
        tick(done, total, running);
    };
    o.finished = [this](int done, int total, const CommandResult &r) {
        finished(done, total, r);
        if (terminal_ && !quiet_) {
            // Moves the count on at once; with an empty list no command is named.
            tick(done, total, {});
        }
    };
    return o;
}

}  // namespace tech_bundle

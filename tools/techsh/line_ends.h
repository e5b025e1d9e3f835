// The shell's standard output with every line ending in a line feed alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/unique_fd.h"

namespace techsh {

// Everything the shell writes to standard output (its own text and the
// engine's display, which writes to the same descriptor) passes through a
// pipe to one thread that ends every line with a line feed alone: the
// engine and the library end theirs with CR LF.
class LineEnds {
  public:
    // Leaves standard output as it is when the pipe cannot be made.
    void start() {
        // The real output, kept for the copying thread; close-on-exec like
        // the pipe, so that nothing the shell runs inherits it.
        tech_cli::UniqueFd out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
        int fds[2];
        if (!out.valid() || pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        tech_cli::UniqueFd read_end(fds[0]);
        const tech_cli::UniqueFd write_end(fds[1]);
        std::fflush(stdout);
        if (dup2(write_end.get(), STDOUT_FILENO) < 0) {
            return;
        }
        out_ = std::move(out);
        in_ = std::move(read_end);
        thread_ = std::thread([this] { copy(); });
    }

    // Flushes and waits until everything written has gone out.
    void finish() {
        if (!thread_.joinable()) {
            return;
        }
        std::fflush(stdout);
        dup2(out_.get(), STDOUT_FILENO);  // closes the pipe's last write end
        thread_.join();
        in_.reset();
        out_.reset();  // standard output is its own descriptor again
    }

  private:
    void copy() {
        char buf[4096];
        std::string out;
        bool held_cr = false;  // a CR at the end of the last read
        for (;;) {
            ssize_t n = read(in_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            out.clear();
            for (ssize_t i = 0; i < n; ++i) {
                if (held_cr) {
                    held_cr = false;
                    if (buf[i] != '\n') {
                        out.push_back('\r');
                    }
                }
                if (buf[i] == '\r') {
                    held_cr = true;
                } else {
                    out.push_back(buf[i]);
                }
            }
            write_out(out);
        }
        if (held_cr) {
            write_out("\r");
        }
    }

    // Once the real output fails, the rest is read and dropped so that the
    // writers never block.
    void write_out(std::string_view text) {
        while (ok_ && !text.empty()) {
            ssize_t n = write(out_.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok_ = false;
                break;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    tech_cli::UniqueFd out_;
    tech_cli::UniqueFd in_;
    bool ok_ = true;
    std::thread thread_;
};

}  // namespace techsh

#include "commands_phase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "first_lines.h"
#include "runner.h"
#include "util.h"

namespace tech_bundle {

namespace {

constexpr std::size_t kRedactPiece = 1 << 20;

// Marks an output that the output folder had no room for: "no-space"
// (a timed-out one keeps its status), and says so at once.
void note_cut_for_space(const Space &space, uint64_t free_before, CommandResult *res) {
    const std::string kept = std::to_string(res->bytes);
    res->detail = "no space in the output folder, kept " + kept + " of " +
                  std::to_string(res->output_bytes) + " bytes";
    if (res->status != CommandStatus::kTimedOut) {
        res->status = CommandStatus::kNoSpace;
    }
    space.say("no space for the output of " + printable(res->text) + " (" +
              std::to_string(res->output_bytes) + " bytes, " + std::to_string(free_before) +
              " free): " + kept + " bytes kept");
}

// Moves a command's captured output into the scratch file, redacted piece
// by piece (about kRedactPiece at a time) by one stream of the rules, which
// carries what spans pieces (a line, a private-key block, a tacacs or
// radius server block), so that memory stays small whatever the output's
// size. Only as much is kept as leaves room for its copy in the transcript
// and for the rest of the bundle; a full folder cuts the output
// ("no-space"), it does not end the run. False when it could not be kept
// for another reason.
class OutputKeeper {
  public:
    OutputKeeper(const Space &space, Output *out, CommandResult *res, std::string *error)
        : space_(space),
          out_(out),
          res_(res),
          error_(error),
          free_before_(space.free_now()),
          room_(space.output_room(0)) {
        res->redactions = 0;
        res->redaction_rules.clear();
        res->bytes = 0;
    }

    // Keeps a piece in the scratch file, as much of it as there is room
    // for. False when it could not be kept for another reason than room.
    bool keep(std::string_view piece) {
        if (cut_) {
            return true;
        }
        if (piece.size() > room_ - res_->bytes) {
            piece = piece.substr(0, room_ - res_->bytes);
            cut_ = true;
        }
        if (piece.empty() && !first_) {
            return true;
        }
        uint64_t off = 0;
        if (!out_->keep(piece, &off, error_)) {
            if (errno != ENOSPC && errno != EDQUOT) {
                return false;
            }
            piece = {};  // another writer filled the folder: this piece is lost
            cut_ = true;
            off = out_->kept_size();
        }
        res_->scratch_off = first_ ? off : res_->scratch_off;
        first_ = false;
        res_->bytes += piece.size();
        sample_.feed(piece);
        res_->first_lines = sample_.text();
        return true;
    }

    // Keeps the temporary file's head, the marker line where bytes were
    // cut, and the tail: one text to the redactor (when stream is set), so
    // that a block cut in two is still seen as one.
    bool keep_file(const Captured &cap, Redactor::Stream *stream) {
        stream_ = stream;
        unread_ = cap.len;
        for (const Span &span : cap.tail) {
            unread_ += span.len;
        }
        if (!pass_span(cap.fd, {0, cap.len}) || (!cap.marker.empty() && !pass(cap.marker))) {
            return false;
        }
        for (const Span &span : cap.tail) {
            if (!pass_span(cap.fd, span)) {
                return false;
            }
        }
        piece_.clear();
        if (stream_ != nullptr) {
            stream_->finish(&piece_);
            res_->redactions = stream_->redactions();
            res_->redaction_rules = stream_->counts();
        }
        return keep(piece_);
    }

    // Says what a full folder cut, once the output is kept.
    bool done(bool ok) const {
        // The runner's file may have filled the folder before.
        if (ok && (cut_ || res_->status == CommandStatus::kNoSpace)) {
            note_cut_for_space(space_, free_before_, res_);
        }
        return ok;
    }

  private:
    bool pass(std::string_view got) {
        piece_.clear();
        if (stream_ != nullptr) {
            stream_->feed(got, &piece_);
        } else {
            piece_.assign(got);
        }
        return keep(piece_);
    }

    bool pass_span(int fd, Span span) {
        buf_.resize(kRedactPiece);
        for (uint64_t at = 0; at < span.len && !cut_;) {
            const auto want =
                static_cast<std::size_t>(std::min<uint64_t>(buf_.size(), span.len - at));
            const off_t from = static_cast<off_t>(span.off + at);
            const ssize_t n = pread(fd, buf_.data(), want, from);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return true;  // the temporary file lost its tail: keep what was read
            }
            // What was read is not needed again: on a full folder, the
            // space it frees lets more of the output be kept, up to about
            // half of what the command filled.
            unread_ -= std::min<uint64_t>(unread_, static_cast<uint64_t>(n));
            if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, n) == 0 &&
                !punched_) {
                punched_ = true;
                room_ = std::max(room_, space_.output_room(unread_));
            }
            at += static_cast<uint64_t>(n);
            if (!pass(std::string_view(buf_.data(), static_cast<std::size_t>(n)))) {
                return false;
            }
        }
        return true;
    }

    const Space &space_;
    Output *out_;
    CommandResult *res_;
    std::string *error_;
    const uint64_t free_before_;
    uint64_t room_;
    bool first_ = true;
    bool cut_ = false;  // here, for want of room
    FirstLines sample_;
    Redactor::Stream *stream_ = nullptr;
    std::string piece_;
    std::vector<char> buf_;
    uint64_t unread_ = 0;  // bytes of the temporary file still to be read
    bool punched_ = false;
};

bool keep_output(const Options &opt, const Redactor &redactor, const Space &space, Output *out,
                 CommandResult *res, Captured *cap, std::string *error) {
    OutputKeeper keeper(space, out, res, error);
    if (cap->fd < 0) {
        res->redactions = opt.redact ? redactor.apply(&cap->text, &res->redaction_rules) : 0;
        return keeper.done(keeper.keep(cap->text));
    }
    std::optional<Redactor::Stream> stream;
    if (opt.redact) {
        stream.emplace(redactor);
    }
    return keeper.done(keeper.keep_file(*cap, stream ? &*stream : nullptr));
}

}  // namespace

int64_t run_deadline_ms(const Options &opt, const Report &r) {
    return r.start_mono_ms + static_cast<int64_t>(opt.timeout_s * 1000);
}

// Whether any command is to be started: refused ones never are.
bool runs_commands(const Report &r) {
    return std::any_of(r.commands.begin(), r.commands.end(),
                       [](const CommandResult &c) { return !refused(c); });
}

// Runs the commands; each output is redacted and kept in the scratch file
// as soon as its command ends. False when an output could not be kept, or
// when the runner cannot be started at all (*no_runner set).
bool run_phase(const Options &opt, const Redactor &redactor, const Space &space, Output *out,
               Progress *progress, Report *r, std::string *error, bool *no_runner) {
    RunLimits limits;
    limits.cli = r->runner;
    limits.command_timeout_ms = static_cast<int64_t>(opt.command_timeout_s * 1000);
    limits.max_output = opt.max_output;
    limits.jobs = opt.jobs;
    limits.deadline_ms = run_deadline_ms(opt, *r);
    limits.temp_dir = opt.output_dir;
    limits.redact = opt.redact;
    bool kept = true;
    auto on_output = [&](CommandResult &res, Captured &cap) {
        kept = kept && keep_output(opt, redactor, space, out, &res, &cap, error);
    };
    std::string runner_error;
    const StopReason why =
        run_commands(&r->commands, limits, on_output, progress->observer(), &runner_error);
    if (why == StopReason::no_runner) {
        *no_runner = true;
        *error = runner_error;
        return false;
    }
    if (why == StopReason::deadline) {
        r->complete = false;
        r->reasons.push_back("the time limit (--timeout) ran out");
    } else if (why == StopReason::signal) {
        r->complete = false;
        r->reasons.push_back("stopped by a signal");
    }
    return kept;
}

}  // namespace tech_bundle

// tech-bundle: runs every registered diagnostic command through the CLI
// runner and gathers the outputs, the registered dump files and the
// library's working files into one support bundle.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <tech_cli_version.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bundle.h"
#include "first_lines.h"
#include "format/store_line.h"
#include "identity.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "redact.h"
#include "registrations.h"
#include "signals.h"
#include "util.h"

using namespace tech_bundle;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoBundle = 3;
// How long tech-bundle waits for a spool lock that a writer or the
// collector's drain holds: longer than the library's own wait, since a
// bundle is made once and should not lose a spool to a busy moment.
constexpr int kBundleSpoolLockWaitMs = 2000;

void say(const std::string &text) {
    const std::string s = "tech-bundle: " + text + "\n";
    write_all(2, s.data(), s.size());
}

// techsh beside this program (a regular executable file: in the build tree
// the name is the folder techsh is built in), else the one on PATH.
std::vector<std::string> default_runner() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    const std::string beside = dir + "/techsh";
    struct stat st {};
    if (!dir.empty() && stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(beside.c_str(), X_OK) == 0) {
        return {beside, "-c"};
    }
    return {"techsh", "-c"};
}

// One command a line. A regular file or a pipe (`<(...)`, a FIFO): the open
// never waits for a writer, and a FIFO that nobody writes reads as empty; a
// directory or device is refused.
bool read_commands_file(const std::string &path, std::vector<std::string> *out,
                        std::string *error) {
    const auto fail = [&](const char *why) {
        *error = "cannot read " + path + ": " + why;
        return false;
    };
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return fail("not a regular file or a pipe");
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(std::strerror(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::strerror(errno));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    for (std::string_view line : tech_cli::format::spool_entries(text)) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line[first] != '#') {
            out->emplace_back(line);
        }
    }
    return true;
}

std::string kernel_text() {
    utsname u{};
    if (uname(&u) != 0) {
        return "";
    }
    return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

std::string sender_text(const Sender &s) {
    return s.known ? std::to_string(s.uid) + ":" + std::to_string(s.gid) : "unknown";
}

// Who the run believes, and why not: a registration is believed when one
// of its senders is root or this program's user, or a user given with
// --trust-uid (for commands; a dump file is read as its registrant
// instead), or unknown while the working directory is trusted.
struct Trust {
    const Options &opt;
    const WorkingDir &dir;

    bool self(const Sender &s) const {
        return s.known ? s.uid == 0 || s.uid == geteuid() : dir.trusted;
    }
    bool listed(const Sender &s) const {
        return s.known && std::find(opt.trusted_uids.begin(), opt.trusted_uids.end(), s.uid) !=
                              opt.trusted_uids.end();
    }
    std::string unknown_reason() const {
        return "sender unknown and the working directory is not trusted: " + dir.reason;
    }

    void judge(const Registration &reg, CommandResult *c) {
        for (const Sender &s : reg.senders) {
            c->senders.push_back(sender_text(s));
            if (self(s) || listed(s)) {
                c->status = CommandStatus::kNotRun;
                c->detail.clear();
                return;
            }
            c->status = CommandStatus::kUntrusted;
            if (c->detail.empty()) {
                c->detail = s.known ? "registered by uid " + std::to_string(s.uid) +
                                          ", whose commands run only with --trust-uid"
                                    : unknown_reason();
            }
        }
    }

    void judge(const Registration &reg, FileResult *f) {
        f->readers.clear();
        for (const Sender &s : reg.senders) {
            f->senders.push_back(sender_text(s));
            if (self(s)) {
                f->readers.insert(f->readers.begin(), Reader{});  // read as today, first
            } else if (s.known) {
                f->readers.push_back(Reader{false, s.uid, s.gid});
            }
        }
        if (f->readers.empty()) {
            f->status = FileStatus::kUntrusted;
            f->detail = unknown_reason();
        }
    }
};

// One reason in the report for each way registrations were refused; a
// command refused and then asked for by the caller left none.
void note_refusals(Report *r) {
    std::set<std::string> why;
    for (const CommandResult &c : r->commands) {
        if (c.status == CommandStatus::kUntrusted) {
            why.insert(c.detail);
        }
    }
    for (const FileResult &f : r->files) {
        if (f.status == FileStatus::kUntrusted) {
            why.insert(f.detail);
        }
    }
    for (const std::string &detail : why) {
        r->complete = false;
        r->reasons.push_back("registrations not trusted were left out (" + detail + ")");
    }
}

// Registered commands and files, then --command and --commands-file, with
// equal commands kept once. Each registration is judged as it comes; a
// command given here is the caller's own and always trusted.
bool gather_inputs(const Options &opt, const CommandAllowlist &allowlist, Report *r,
                   std::string *error) {
    Registrations regs;
    if (!opt.no_registrations) {
        regs = read_registrations(kBundleSpoolLockWaitMs);
    } else {
        regs.dir = check_working_dir();  // the working files are still copied from it
    }
    r->working_trusted = regs.dir.trusted;
    r->working_present = regs.dir.readable;
    r->working_reason = regs.dir.reason;
    if (!regs.dir.trusted) {
        say("not trusted: " + regs.dir.reason +
            "; registrations of unknown sender and the working files are left out");
    }
    Trust trust{opt, regs.dir};
    std::vector<std::string> texts;
    for (const std::string &t : opt.commands) {
        texts.push_back(t);
    }
    for (const std::string &file : opt.command_files) {
        if (!read_commands_file(file, &texts, error)) {
            return false;
        }
    }
    std::unordered_map<std::string, std::size_t> seen;
    for (const Registration &reg : regs.commands) {
        CommandResult c;
        c.text = reg.value;
        trust.judge(reg, &c);
        seen.emplace(c.text, r->commands.size());
        r->commands.push_back(std::move(c));
    }
    for (std::string &t : texts) {
        const auto [it, added] = seen.emplace(t, r->commands.size());
        if (added) {
            r->commands.emplace_back().text = std::move(t);
        } else if (CommandResult &c = r->commands[it->second];
                   c.status == CommandStatus::kUntrusted) {
            c.status = CommandStatus::kNotRun;  // asked for by the caller as well
            c.detail.clear();
        }
    }
    bool disallowed = false;
    for (CommandResult &c : r->commands) {
        if (!refused(c) && !allowlist.allows(c.text)) {
            c.status = CommandStatus::kNotAllowed;
            c.detail = "matches no --allow-command pattern";
            disallowed = true;
        }
    }
    for (const Registration &reg : regs.dump_files) {
        FileResult &f = r->files.emplace_back();
        f.path = reg.value;
        trust.judge(reg, &f);
    }
    for (const std::string &problem : regs.problems) {
        r->complete = false;
        r->reasons.push_back(problem);
    }
    note_refusals(r);
    if (disallowed) {
        r->complete = false;
        r->reasons.push_back("commands that match no --allow-command pattern were not run");
    }
    if (r->commands.empty() && r->files.empty()) {
        // Most often the wrong root: say so now, not only in the bundle.
        const std::string dir = (r->root == "/" ? "" : r->root) + "/mng/tech_support";
        const std::string why =
            "no registered commands or dump files below " + dir + " and no command given";
        say(why);
        r->complete = false;
        r->reasons.push_back(why);
    }
    return true;
}

void start_report(const Options &opt, Report *r) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    r->host = host;
    r->kernel = kernel_text();
    r->start_unix = time(nullptr);
    r->start_mono_ms = now_ms();
    r->identity = read_identity(r->start_unix);
    r->options = &opt;
    r->runner = opt.cli_given ? opt.cli : default_runner();
}

// "tech-support-HOST[-LABEL]-STAMP"; Output adds the suffix and the tail.
std::string name_stem(const Options &opt, const Report &r) {
    return "tech-support-" + host_name_for_file(r.host) +
           (opt.label.empty() ? "" : "-" + opt.label) + "-" + compact_utc(r.start_unix);
}

// Monotonic ms at which the whole run (--timeout) ends.
int64_t run_deadline_ms(const Options &opt, const Report &r) {
    return r.start_mono_ms + static_cast<int64_t>(opt.timeout_s * 1000);
}

}  // namespace

namespace {

constexpr std::size_t kRedactPiece = 1 << 20;

// Whether any command is to be started: refused ones never are.
bool runs_commands(const Report &r) {
    return std::any_of(r.commands.begin(), r.commands.end(),
                       [](const CommandResult &c) { return !refused(c); });
}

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
bool keep_output(const Options &opt, const Redactor &redactor, const Space &space, Output *out,
                 CommandResult *res, Captured *cap, std::string *error) {
    res->redactions = 0;
    res->redaction_rules.clear();
    res->bytes = 0;
    bool first = true;
    FirstLines sample;
    bool cut = false;  // here, for want of room
    const uint64_t free_before = space.free_now();
    uint64_t room = space.output_room(0);
    const auto keep = [&](std::string_view piece) {
        if (cut) {
            return true;
        }
        if (piece.size() > room - res->bytes) {
            piece = piece.substr(0, room - res->bytes);
            cut = true;
        }
        if (piece.empty() && !first) {
            return true;
        }
        uint64_t off = 0;
        if (!out->keep(piece, &off, error)) {
            if (errno != ENOSPC && errno != EDQUOT) {
                return false;
            }
            piece = {};  // another writer filled the folder: this piece is lost
            cut = true;
            off = out->kept_size();
        }
        res->scratch_off = first ? off : res->scratch_off;
        first = false;
        res->bytes += piece.size();
        sample.feed(piece);
        res->first_lines = sample.text();
        return true;
    };
    const auto done = [&](bool ok) {
        // The runner's file may have filled the folder before.
        if (ok && (cut || res->status == CommandStatus::kNoSpace)) {
            note_cut_for_space(space, free_before, res);
        }
        return ok;
    };
    if (cap->fd < 0) {
        res->redactions = opt.redact ? redactor.apply(&cap->text, &res->redaction_rules) : 0;
        return done(keep(cap->text));
    }
    std::optional<Redactor::Stream> stream;
    if (opt.redact) {
        stream.emplace(redactor);
    }
    std::string piece;
    const auto pass = [&](std::string_view got) {
        piece.clear();
        if (stream) {
            stream->feed(got, &piece);
        } else {
            piece.assign(got);
        }
        return keep(piece);
    };
    // Bytes of the temporary file still to be read: the head and the tail.
    uint64_t unread = cap->len;
    for (const Span &span : cap->tail) {
        unread += span.len;
    }
    bool punched = false;
    // The head, the marker line where bytes were cut, the tail: one text
    // to the redactor, so that a block cut in two is still seen as one.
    std::vector<char> buf(kRedactPiece);
    const auto pass_span = [&](Span span) {
        for (uint64_t at = 0; at < span.len && !cut;) {
            const auto want =
                static_cast<std::size_t>(std::min<uint64_t>(buf.size(), span.len - at));
            const off_t from = static_cast<off_t>(span.off + at);
            const ssize_t n = pread(cap->fd, buf.data(), want, from);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return true;  // the temporary file lost its tail: keep what was read
            }
            // What was read is not needed again: on a full folder, the
            // space it frees lets more of the output be kept, up to about
            // half of what the command filled.
            unread -= std::min<uint64_t>(unread, static_cast<uint64_t>(n));
            if (fallocate(cap->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, n) == 0 &&
                !punched) {
                punched = true;
                room = std::max(room, space.output_room(unread));
            }
            at += static_cast<uint64_t>(n);
            if (!pass(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
                return false;
            }
        }
        return true;
    };
    if (!pass_span({0, cap->len}) || (!cap->marker.empty() && !pass(cap->marker))) {
        return false;
    }
    for (const Span &span : cap->tail) {
        if (!pass_span(span)) {
            return false;
        }
    }
    piece.clear();
    if (stream) {
        stream->finish(&piece);
        res->redactions = stream->redactions();
        res->redaction_rules = stream->counts();
    }
    return done(keep(piece));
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

// "3 commands (2 ok, 1 failed)", "1 file (1 copied)", "0 files".
template <typename Status, typename List>
std::string counted(const List &list, const char *noun) {
    std::string s = std::to_string(list.size()) + " " + noun + (list.size() == 1 ? "" : "s");
    const char *sep = " (";
    for (const Status st : every_status<Status>()) {
        if (const int n = count_status(list, st); n > 0) {
            s += sep + std::to_string(n) + " " + word(st);
            sep = ", ";
        }
    }
    return list.empty() ? s : s + ")";
}

// The closing line; its last word is the page's verdict, which the exit
// status gives: "complete" only when every command ended ok as well.
std::string summary_line(const Report &r, const std::string &path) {
    return "wrote " + path + ": " + counted<CommandStatus>(r.commands, "command") + ", " +
           counted<FileStatus>(r.files, "file") + "; root " + r.root + "; " +
           (ended_ok(r) ? "complete" : "incomplete");
}

int exit_code(const Report &r) {
    return ended_ok(r) ? kExitOk : kExitIncomplete;
}

int parse_or_exit(int argc, char **argv, Options *opt, Redactor *redactor,
                  CommandAllowlist *allowlist) {
    std::string error;
    switch (parse_options(argc, argv, opt, &error)) {
        case ParseResult::help:
            write_all(1, kUsage, std::strlen(kUsage));
            return kExitOk;
        case ParseResult::version: {
            const std::string v = std::string("tech-bundle ") + TECH_CLI_VERSION_STRING +
                                  " (libtech_cli " + TECH_CLI_VERSION_STRING + ")\n";
            write_all(1, v.data(), v.size());
            return kExitOk;
        }
        case ParseResult::usage_error:
            say(error + "\nTry 'tech-bundle --help'.");
            return kExitUsage;
        case ParseResult::run:
            break;
    }
    for (const std::string &p : opt->allowed_commands) {
        if (!allowlist->add(p, &error)) {
            say(error);
            return kExitUsage;
        }
    }
    // The built-in rules are checked even when redaction is off: the
    // manifest's record of the runner's words goes through them.
    if (!redactor->add_defaults(&error)) {
        say("built-in redaction " + error + "; no bundle written");
        return kExitNoBundle;
    }
    if (opt->redact) {
        for (const std::string &p : opt->redact_patterns) {
            if (!redactor->add(p, &error)) {
                say(error);
                return kExitUsage;
            }
        }
    }
    return -1;
}

VersionQuestion version_question(const Options &opt, const CommandAllowlist &allowlist,
                                 const Report &r) {
    VersionQuestion q;
    q.cli = r.runner;
    q.allowed = allowlist.allows(kVersionCommand);
    q.redactor = r.redactor;
    q.temp_dir = opt.output_dir;
    q.deadline_ms = run_deadline_ms(opt, r);
    return q;
}

CompressionSettings compression_settings(const Options &opt) {
    CompressionSettings how;
    how.method = opt.compression == "gzip" ? Compression::gzip : Compression::zstd;
    how.level = opt.compression_level;
    how.threads = opt.compression_threads;
    return how;
}

int make_bundle(const Options &opt, const Redactor &redactor, const CommandAllowlist &allowlist,
                Report *r) {
    std::string error;
    // The name is reserved, and an unusable folder said, before any work.
    Output out;
    const CompressionSettings how = compression_settings(opt);
    if (!out.open(opt.output_dir, name_stem(opt, *r), opt.redact ? "" : "-unredacted",
                  archive_suffix(how.method), &error)) {
        say(error + "; no bundle written");
        return kExitNoBundle;
    }
    r->top = out.top();
    set_abort_path(out.partial_path().c_str());
    if (!gather_inputs(opt, allowlist, r, &error)) {
        say(error);
        set_abort_path(nullptr);
        return kExitUsage;  // the partial goes with out
    }
    if (runs_commands(*r) && !runner_startable(r->runner, &error)) {
        say(error + "; no bundle written");
        set_abort_path(nullptr);
        return kExitNoBundle;  // the partial goes with out
    }
    Progress progress(opt.quiet, isatty(2) == 1);
    ArchiveWriter writer;
    const Space space(out, writer, *r, &progress);
    CopyBudget budget;
    budget.max_file = opt.max_file;
    budget.max_total = opt.max_total;
    budget.redactor = r->redactor;
    budget.scratch_dir = opt.output_dir;
    budget.no_binary = opt.no_binary;
    budget.stoppable = true;
    // Dump files go first, so that a hanging command cannot starve them;
    // with commands to run they may take half of the time.
    const int64_t deadline_ms = run_deadline_ms(opt, *r);
    budget.deadline_ms = runs_commands(*r) ? (r->start_mono_ms + deadline_ms) / 2 : deadline_ms;
    bool no_runner = false;
    // The device's own version is asked after the dump files (so that a
    // runner that hangs on it cannot starve them) and before the commands.
    const auto build = [&] {
        if (!writer.open(out.fd(), r->top, how) || !write_dump_files(&writer, space, r, &budget)) {
            return false;
        }
        ask_device_version(version_question(opt, allowlist, *r), &r->identity.device);
        return run_phase(opt, redactor, space, &out, &progress, r, &error, &no_runner) &&
               write_bundle(&writer, &out, space, r, budget, &error);
    };
    if (!build()) {
        if (no_runner) {
            say(error + "; no bundle written");
            out.discard();
            set_abort_path(nullptr);
            return kExitNoBundle;
        }
        say((error.empty() ? writer.error() : error) + "; no bundle written");
        out.discard();
        set_abort_path(nullptr);
        return kExitNoBundle;
    }
    // The abort path stays set until the rename: a second signal while
    // syncing still removes the partial archive.
    const bool committed = out.commit(writer.archive_sha256(), &error);
    set_abort_path(nullptr);
    if (!committed) {
        say(error);
        if (!out.committed()) {
            out.discard();
            return kExitNoBundle;
        }
        return kExitIncomplete;  // the archive is whole; its checksum file is not
    }
    progress.line(summary_line(*r, out.final_path()));
    return exit_code(*r);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    Redactor redactor;
    CommandAllowlist allowlist;
    if (const int rc = parse_or_exit(argc, argv, &opt, &redactor, &allowlist); rc >= 0) {
        return rc;
    }
    if (!install_signal_handlers()) {
        say(std::string("cannot set up signal handling: ") + std::strerror(errno));
        return kExitNoBundle;
    }
    Report report;
    report.root = select_root(opt.root);
    start_report(opt, &report);
    report.redactor = opt.redact ? &redactor : nullptr;
    return make_bundle(opt, redactor, allowlist, &report);
}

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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "bundle.h"
#include "format/store_line.h"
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
constexpr int kSpoolLockWaitMs = 2000;

void say(const std::string &text) {
    const std::string s = "tech-bundle: " + text + "\n";
    write_all(2, s.data(), s.size());
}

// techsh beside this program, else the one on PATH.
std::vector<std::string> default_runner() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    const std::string beside = dir + "/techsh";
    if (!dir.empty() && access(beside.c_str(), X_OK) == 0) {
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

// Registered commands and files, then --command and --commands-file, with
// equal commands kept once.
bool gather_inputs(const Options &opt, Report *r, std::string *error) {
    Registrations regs;
    if (!opt.no_registrations) {
        regs = read_registrations(kSpoolLockWaitMs);
    }
    std::vector<std::string> texts = regs.commands;
    texts.insert(texts.end(), opt.commands.begin(), opt.commands.end());
    for (const std::string &file : opt.command_files) {
        if (!read_commands_file(file, &texts, error)) {
            return false;
        }
    }
    std::unordered_set<std::string> seen;
    for (std::string &t : texts) {
        if (seen.insert(t).second) {
            r->commands.emplace_back().text = std::move(t);
        }
    }
    for (const std::string &p : regs.dump_files) {
        r->files.emplace_back().path = p;
    }
    for (const std::string &problem : regs.problems) {
        r->complete = false;
        r->reasons.push_back(problem);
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
    r->options = &opt;
    r->runner = opt.cli_given ? opt.cli : default_runner();
    r->top = "tech-support-" + host_name_for_file(r->host) + "-" + compact_utc(r->start_unix);
}

bool stop_requested() {
    return signals_received() > 0;
}

int64_t g_deadline_ms = 0;
bool files_must_stop() {
    return stop_requested() || now_ms() >= g_deadline_ms;
}

}  // namespace

namespace {

// Runs the commands; each output is redacted and kept in the scratch file
// as soon as its command ends. False when an output could not be kept.
bool run_phase(const Options &opt, const Redactor &redactor, Output *out, Progress *progress,
               Report *r, std::string *error) {
    RunLimits limits;
    limits.cli = r->runner;
    limits.command_timeout_ms = static_cast<int64_t>(opt.command_timeout_s * 1000);
    limits.max_output = opt.max_output;
    limits.jobs = opt.jobs;
    limits.deadline_ms = g_deadline_ms;
    bool kept = true;
    auto on_output = [&](CommandResult &res, std::string &output) {
        res.redactions = opt.redact ? redactor.apply(&output) : 0;
        res.bytes = output.size();
        kept = kept && out->keep(output, &res.scratch_off, error);
        std::string().swap(output);
    };
    const StopReason why = run_commands(&r->commands, limits, on_output, progress->observer());
    if (why == StopReason::deadline) {
        r->complete = false;
        r->reasons.push_back("the time limit (--timeout) ran out");
    } else if (why == StopReason::signal) {
        r->complete = false;
        r->reasons.push_back("stopped by a signal");
    }
    return kept;
}

std::string summary_line(const Report &r, const std::string &path) {
    std::string s = "wrote " + path + ": " + std::to_string(r.commands.size()) + " commands (";
    const char *sep = "";
    for (const char *st : kCommandStatuses) {
        if (const int n = count_status(r.commands, st); n > 0) {
            s += sep + std::to_string(n) + " " + st;
            sep = ", ";
        }
    }
    s += "), " + std::to_string(r.files.size()) + " files (";
    sep = "";
    for (const char *st : kFileStatuses) {
        if (const int n = count_status(r.files, st); n > 0) {
            s += sep + std::to_string(n) + " " + st;
            sep = ", ";
        }
    }
    return s + "); root " + r.root + "; " + (r.complete ? "complete" : "incomplete");
}

int exit_code(const Report &r) {
    if (!r.complete) {
        return kExitIncomplete;
    }
    for (const CommandResult &c : r.commands) {
        if (c.status != "ok") {
            return kExitIncomplete;
        }
    }
    return kExitOk;
}

int parse_or_exit(int argc, char **argv, Options *opt, Redactor *redactor) {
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
    if (opt->redact) {
        redactor->add_defaults();
        for (const std::string &p : opt->redact_patterns) {
            if (!redactor->add(p, &error)) {
                say(error);
                return kExitUsage;
            }
        }
    }
    return -1;
}

CompressionSettings compression_settings(const Options &opt) {
    CompressionSettings how;
    how.method = opt.compression == "gzip" ? Compression::gzip : Compression::zstd;
    how.level = opt.compression_level;
    how.threads = opt.compression_threads;
    return how;
}

int make_bundle(const Options &opt, const Redactor &redactor, Report *r) {
    std::string error;
    if (!gather_inputs(opt, r, &error)) {
        say(error);
        return kExitUsage;
    }
    Output out;
    const CompressionSettings how = compression_settings(opt);
    if (!out.open(opt.output_dir, r->top, archive_suffix(how.method), &error)) {
        say(error + "; no bundle written");
        return kExitNoBundle;
    }
    set_abort_path(out.partial_path().c_str());
    name_command_members(r);
    Progress progress(opt.quiet, isatty(2) == 1);
    ArchiveWriter writer;
    CopyBudget budget;
    budget.max_file = opt.max_file;
    budget.max_total = opt.max_total;
    if (!run_phase(opt, redactor, &out, &progress, r, &error) ||
        !writer.open(out.fd(), r->top, how) ||
        !write_bundle(&writer, &out, r, &budget, files_must_stop, &error)) {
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
    if (const int rc = parse_or_exit(argc, argv, &opt, &redactor); rc >= 0) {
        return rc;
    }
    if (!install_signal_handlers()) {
        say(std::string("cannot set up signal handling: ") + std::strerror(errno));
        return kExitNoBundle;
    }
    Report report;
    report.root = select_root(opt.root);
    start_report(opt, &report);
    g_deadline_ms = report.start_mono_ms + static_cast<int64_t>(opt.timeout_s * 1000);
    return make_bundle(opt, redactor, &report);
}

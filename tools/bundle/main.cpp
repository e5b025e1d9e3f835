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
#include <string_view>
#include <vector>

#include "bundle.h"
#include "commands_phase.h"
#include "identity.h"
#include "inputs.h"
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

std::string kernel_text() {
    utsname u{};
    if (uname(&u) != 0) {
        return "";
    }
    return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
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

}  // namespace

namespace {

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

// What the dump files may take. They go first, so that a hanging command
// cannot starve them; with commands to run they may take half of the time.
CopyBudget copy_budget(const Options &opt, const Report &r) {
    CopyBudget budget;
    budget.max_file = opt.max_file;
    budget.max_total = opt.max_total;
    budget.redactor = r.redactor;
    budget.scratch_dir = opt.output_dir;
    budget.no_binary = opt.no_binary;
    budget.stoppable = true;
    const int64_t deadline_ms = run_deadline_ms(opt, r);
    budget.deadline_ms = runs_commands(r) ? (r.start_mono_ms + deadline_ms) / 2 : deadline_ms;
    return budget;
}

// Gives the finished archive its name; the exit status.
int commit_bundle(Output *out, const ArchiveWriter &writer, Progress *progress, const Report &r) {
    std::string error;
    // The abort path stays set until the rename: a second signal while
    // syncing still removes the partial archive.
    const bool committed = out->commit(writer.archive_sha256(), &error);
    set_abort_path(nullptr);
    if (!committed) {
        say(error);
        if (!out->committed()) {
            out->discard();
            return kExitNoBundle;
        }
        return kExitIncomplete;  // the archive is whole; its checksum file is not
    }
    progress->line(summary_line(r, out->final_path()));
    return exit_code(r);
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
    CopyBudget budget = copy_budget(opt, *r);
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
        say((no_runner || !error.empty() ? error : writer.error()) + "; no bundle written");
        out.discard();
        set_abort_path(nullptr);
        return kExitNoBundle;
    }
    return commit_bundle(&out, writer, &progress, *r);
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

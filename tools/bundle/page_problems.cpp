#include <map>
#include <string>
#include <vector>

#include "page_html.h"
#include "units.h"

namespace tech_bundle {

namespace {

// Problem rows of each kind (commands, files) before the rest is counted
// in one line: a run stopped early leaves hundreds of not-run commands.
constexpr std::size_t kMaxProblemRows = 40;

// Why a command is a problem, and what it printed first.
std::string command_problem(std::size_t i, const CommandResult &c) {
    std::string why;
    if (c.exited && c.status != CommandStatus::kNotRun && !refused(c)) {
        why = "exit " + std::to_string(c.exit_code);
    } else if (c.term_signal != 0) {
        why = "signal " + std::to_string(c.term_signal);
    }
    if (!c.detail.empty()) {
        why += (why.empty() ? "" : "; ") + escape(c.detail);
    }
    if (was_run(c)) {
        why += (why.empty() ? "" : "; ") + human_ms(c.duration_ms);
    }
    const std::string lines =
        c.first_lines.empty() ? "" : "<pre>" + escape_lines(c.first_lines) + "</pre>";
    return "<tr class=\"problem\"><td class=\"num\">" + cmd_link(i) + "</td><td><code>" +
           escape(c.text) + "</code></td><td class=\"" + word(c.status) + "\">" + word(c.status) +
           "</td><td>" + why + lines + "</td></tr>\n";
}

// A file's problem, or "" when it has none. A working file that does not
// exist, or is empty, is none: the spools and the log are there only when
// needed.
std::string file_problem(const std::string &anchor, const FileResult &f, bool working) {
    std::string status = word(f.status);
    std::string css = status;
    if (f.status == FileStatus::kCopied && f.size == 0 && !working) {
        status = css = "empty";
    } else if (f.status == FileStatus::kCopied && f.redaction == "not-redacted") {
        status = "copied, not redacted";
        css = "not-redacted";
    } else if (f.status == FileStatus::kCopied || (working && f.status == FileStatus::kMissing)) {
        return "";
    }
    return "<tr class=\"problem\"><td><a href=\"#" + anchor + "\">" + (working ? "working " : "") +
           anchor.substr(anchor.rfind('-') + 1) + "</a></td><td><code>" + escape(f.path) +
           "</code></td><td class=\"" + css + "\">" + escape(status) + "</td><td>" +
           escape(f.detail) + "</td></tr>\n";
}

// The rows of the commands that did not end ok, the first kMaxProblemRows
// of them, then one row that counts the rest by status.
std::string command_problems(const Report &r) {
    std::string rows;
    std::size_t shown = 0;
    std::map<std::string, int> more;
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
        const CommandResult &c = r.commands[i];
        if (c.status == CommandStatus::kOk) {
            continue;
        }
        if (shown++ < kMaxProblemRows) {
            rows += command_problem(i, c);
        } else {
            ++more[word(c.status)];
        }
    }
    if (!more.empty()) {
        std::string counts;
        for (const auto &[st, n] : more) {
            counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + st;
        }
        rows += "<tr class=\"problem\"><td colspan=\"4\">and " + counts +
                " more: see <a href=\"#commands\">Commands</a></td></tr>\n";
    }
    return rows;
}

// Likewise for a list of files; anchors are prefix and the row's number.
std::string file_problems(const std::vector<FileResult> &list, const char *prefix, bool working) {
    std::string rows;
    std::size_t n = 0;
    std::size_t over = 0;
    for (std::size_t j = 0; j < list.size(); ++j) {
        const std::string row = file_problem(prefix + std::to_string(j + 1), list[j], working);
        if (row.empty()) {
            continue;
        }
        if (n++ < kMaxProblemRows) {
            rows += row;
        } else {
            ++over;
        }
    }
    if (over > 0) {
        rows += "<tr class=\"problem\"><td colspan=\"4\">and " + std::to_string(over) +
                " more files: see <a href=\"#" + (working ? "working" : "files") +
                "\">the table</a></td></tr>\n";
    }
    return rows;
}

}  // namespace

std::string problems(const Report &r) {
    const std::string rows = command_problems(r) + file_problems(r.files, "file-", false) +
                             file_problems(r.working, "working-", true);
    std::string s = "<section id=\"problems\"><h2>Problems</h2>\n";
    if (!r.reasons.empty()) {
        s += "<ul class=\"reasons\">";
        for (const std::string &why : r.reasons) {
            s += "<li>" + escape(why) + "</li>";
        }
        s += "</ul>\n";
    }
    if (rows.empty()) {
        s += r.reasons.empty() ? "<p>None: every command ended ok and every file was copied.</p>\n"
                               : "";
    } else {
        s += "<table class=\"problems\"><tr><th>row</th><th>command or file</th><th>status</th>"
             "<th>why, and the first lines of the output</th></tr>\n" +
             rows + "</table>\n";
    }
    return s + "</section>\n";
}

}  // namespace tech_bundle

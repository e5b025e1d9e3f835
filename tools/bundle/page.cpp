// index.html: one self-contained page, inline CSS and SVG only, no script
// and nothing fetched. Every text that came from a registration or an
// output goes through escape().
//
// It leads with what a reader needs first: the device and the moment, the
// verdict with its totals, and the problems, each linked to its row in the
// full tables below; then the summary, the slowest commands and the tables.
#include <tech_cli_version.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "page_html.h"
#include "report.h"
#include "units.h"
#include "util.h"

namespace tech_bundle {

// One pass over the bytes, so an ampersand this function adds is not escaped a second time. Both
// quote characters are replaced too, so the result fits inside an attribute value as well as
// between elements. Bytes other than these five go through append_visible.
std::string escape(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                append_visible(&out, c);
        }
    }
    return out;
}

// Lines joined by '\n' (first_lines), each escaped; the line ends stay.
std::string escape_lines(const std::string &text) {
    // Splitting first keeps the line feeds out of escape(), which would hand them to
    // append_visible like other ordinary bytes.
    std::string out;
    std::size_t at = 0;
    // The test is <=, not <, so that text ending in a line feed keeps it: for "a\n" the second
    // pass starts at 2, equal to the size, and adds the line feed with an empty line. Empty text
    // makes one pass and gives an empty string.
    while (at <= text.size()) {
        // When no line feed is left, find returns npos and min turns that into the end of the
        // text; the next start is then past the size and the loop ends.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        out += (at == 0 ? "" : "\n") + escape(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Takes the zero-based index into Report::commands and gives the one-based number shown to the
// reader: index 0 becomes "cmd-1". commands_table() sets this as the id and cmd_link() points to
// it, so both must keep going through this function.
std::string cmd_anchor(std::size_t i) {
    return "cmd-" + std::to_string(i + 1);
}

std::string cmd_link(std::size_t i) {
    return "<a href=\"#" + cmd_anchor(i) + "\">" + std::to_string(i + 1) + "</a>";
}

namespace {

// Width in pixels of the SVG in a duration cell; the longest command fills it.
constexpr int kBarWidth = 240;
// Upper limit of rows in the slowest table; with fewer commands run, the table and its heading
// shrink to that number.
constexpr std::size_t kSlowest = 10;
// Lines of the device's "show version" shown before the rest is folded.
constexpr std::size_t kVersionLinesShown = 3;
// Counted in bytes of the raw line, before escaping; device_lines() may cut a few bytes earlier to
// keep a character whole.
constexpr std::size_t kVersionLineShown = 160;

// Member names are plain ASCII; anything but unreserved bytes and '/' is
// percent-encoded so the link stays a relative path.
std::string href(const std::string &member) {
    // Quotes, '&' and '<' are encoded as well, so the result goes into an href attribute without
    // escape(). A space, for example, becomes "%20".
    std::string out;
    for (const char c : member) {
        // Without the cast, a byte above 0x7f would be negative where char is signed, and "%02X"
        // would print it sign-extended to eight digits instead of two.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '/') {
            out += c;
        } else {
            // Exactly the percent sign, two hex digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            out += hex;
        }
    }
    return out;
}

// Many class names here are the words that word() returns for a status: the tables below put that
// word straight into a class attribute. A status whose word has no rule here is shown without a
// colour, so a new or renamed status needs a matching selector. The td:target rule outlines the
// cell a fragment link jumped to, which is why the row ids sit on cells and not on rows.
const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:1em 1.5em;color:#222;background:#fff}"
    "h1{font-size:20px;margin:0 0 .3em}h2{font-size:17px;margin:1.2em 0 .3em}"
    "table{border-collapse:collapse;margin:.4em 0}"
    "th,td{border:1px solid #ccc;padding:2px 8px;text-align:left;vertical-align:top}"
    "th{background:#eee}td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "code{white-space:pre-wrap;word-break:break-all}"
    "pre{margin:2px 0 0;font-size:12px;white-space:pre-wrap;word-break:break-all}"
    "p.verdict{font-size:16px;margin:.4em 0}ul.reasons{margin:.2em 0;padding-left:1.5em}"
    "table.identity td,table.identity th{font-size:13px}td:target{outline:3px solid #c00}"
    ".ok,.copied{background:#d8f5d8}.failed,.unreadable,.missing{background:#f8d0d0}"
    ".timed-out,.changed{background:#fbe3b8}.truncated,.too-large,.cut{background:#f5f0b0}"
    ".not-run,.not-regular,.skipped,.left-out{background:#e4e4e4}.not-redacted{background:#fbe3b8}"
    ".untrusted,.not-allowed{background:#f0c8f0}.empty,.no-space{background:#f8d0d0}"
    ".incomplete{color:#a00;font-weight:bold}.complete{color:#070;font-weight:bold}";

// An empty member name means there is nothing in the archive to link to. The name is
// percent-encoded for the address, the label escaped for display.
std::string link_or_dash(const std::string &member, const std::string &label) {
    if (member.empty()) {
        return "&ndash;";
    }
    return "<a href=\"" + href(member) + "\">" + escape(label) + "</a>";
}

std::string bar(int64_t ms, int64_t longest) {
    // Multiplied before dividing, since the integer quotient ms / longest would be 0 for all but
    // the longest: 500 ms of 2000 gives 500 * 240 / 2000 = 60 pixels. A result of 0 is raised to 1
    // so the bar stays visible, and a longest of 0 skips the division.
    const int64_t w = longest > 0 ? std::max<int64_t>(1, ms * kBarWidth / longest) : 1;
    return "<svg width=\"" + std::to_string(kBarWidth) + "\" height=\"12\" role=\"img\">" +
           "<rect x=\"0\" y=\"1\" width=\"" + std::to_string(w) +
           "\" height=\"10\" fill=\"#4a7bd0\"/></svg>";
}

// A size in human units, the exact count on hover.
std::string size_cell(uint64_t bytes) {
    return "<td class=\"num\" title=\"" + std::to_string(bytes) + " bytes\">" + human_bytes(bytes) +
           "</td>";
}

std::string time_cell(int64_t ms) {
    return "<td class=\"num\" title=\"" + std::to_string(ms) + " ms\">" + human_ms(ms) + "</td>";
}

// "495 ok, 3 failed, 2 timed-out": the statuses that occur, in their order.
template <typename Status, typename List>
std::string status_totals(const List &list) {
    // Status cannot be deduced from the list, so callers name it. Statuses with a count of zero
    // are left out, and an empty list gives an empty string; verdict() handles empty lists itself.
    std::string s;
    for (const Status st : every_status<Status>()) {
        if (const int n = count_status(list, st); n > 0) {
            s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + word(st);
        }
    }
    return s;
}

// The verdict as the exit status gives it, never without the totals that
// lead to it: "incomplete - 495 ok, 3 failed, 2 timed-out; 4 files: ...".
std::string verdict(const Report &r) {
    // Returns finished markup, used both under the identity table and in the summary; passing it
    // through escape() would show the tags as text. Working files are not counted in these totals.
    std::string s = ended_ok(r) ? "<span class=\"complete\">complete</span>"
                                : "<span class=\"incomplete\">incomplete</span>";
    s += " &ndash; ";
    s += r.commands.empty() ? "no commands"
                            : std::to_string(r.commands.size()) +
                                  " commands: " + status_totals<CommandStatus>(r.commands);
    s += r.files.empty() ? "; no dump files"
                         : "; " + std::to_string(r.files.size()) +
                               " dump files: " + status_totals<FileStatus>(r.files);
    return s;
}

// "rule-a 2, rule-b 1": rule names are the program's own.
std::string rules_text(const std::map<std::string, uint64_t> &counts) {
    // A map iterates in key order, so the rules come out sorted by name and the same counts give
    // the same text.
    std::string s;
    for (const auto &[name, n] : counts) {
        s += (s.empty() ? "" : ", ") + escape(name) + " " + std::to_string(n);
    }
    return s;
}

std::string redaction_row(const Report &r) {
    // A null redactor is how the report says that redaction was off; it is dereferenced further
    // down, so this return must stay first.
    if (r.redactor == nullptr) {
        return "<span class=\"incomplete\">off</span> (--no-redact): outputs and files are "
               "as they were";
    }
    std::map<std::string, uint64_t> rules;
    uint64_t total = 0;
    // The total comes from each item's own count and the breakdown from its rule map; they are
    // summed separately and not checked against each other.
    const auto add = [&](std::size_t n, const std::map<std::string, uint64_t> &counts) {
        total += n;
        for (const auto &[name, k] : counts) {
            rules[name] += k;
        }
    };
    int not_redacted = 0;
    for (const CommandResult &c : r.commands) {
        add(c.redactions, c.redaction_rules);
    }
    // Dump files and working files both count here, unlike in the verdict.
    for (const auto *list : {&r.files, &r.working}) {
        for (const FileResult &f : *list) {
            add(f.redactions, f.redaction_rules);
            not_redacted += f.redaction == "not-redacted" ? 1 : 0;
        }
    }
    std::string s = "on: " + std::to_string(total) + " replaced";
    if (!rules.empty()) {
        s += " (" + rules_text(rules) + ")";
    }
    s += "; default rules and " + std::to_string(r.redactor->extra_patterns()) + " extra patterns";
    if (not_redacted > 0) {
        s += "; <span class=\"incomplete\">" + std::to_string(not_redacted) +
             " files not redacted</span>";
    }
    return s;
}

std::string device_lines(const DeviceVersion &d) {
    // With no output to show, the cell gives the reason instead: the status word, then the exit
    // code, then the detail. The code is added only for a command that exited and failed, as it
    // says nothing about one that ended otherwise.
    if (d.lines.empty()) {
        std::string why = word(d.status);
        if (d.exited && d.status == CommandStatus::kFailed) {
            why += ", exit " + std::to_string(d.exit_code);
        }
        if (!d.detail.empty()) {
            why += ": " + d.detail;
        }
        return "&ndash; <small>(" + escape(kVersionCommand) + " " + escape(why) + ")</small>";
    }
    // The lines shown at the top are cut, so that a long one cannot push
    // the problems off the first screen; all of them are folded below.
    std::string head;
    std::string all;
    // Folding is needed for either of two reasons: more lines than are shown, or, set in the loop,
    // a shown line that was cut.
    bool folded = d.lines.size() > kVersionLinesShown;
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        const std::string &line = d.lines[i];
        all += (i == 0 ? "" : "\n") + escape(line);
        if (i < kVersionLinesShown) {
            // Never inside a UTF-8 sequence.
            std::size_t n = std::min(line.size(), kVersionLineShown);
            // line[n] is the first byte that would be dropped. While it is a continuation byte
            // (binary 10xxxxxx) the cut moves back, so a two-byte character at bytes 159 and 160
            // moves n from 160 to 159 and is left out whole. A line that fits has n equal to its
            // size and skips the loop.
            while (n > 0 && n < line.size() &&
                   (static_cast<unsigned char>(line[n]) & 0xc0) == 0x80) {
                --n;
            }
            // Cut first, escaped after: the other order could split an entity such as "&amp;" in
            // the middle.
            head +=
                (i == 0 ? "" : "\n") + escape(line.substr(0, n)) + (n < line.size() ? " ..." : "");
            folded = folded || n < line.size();
        }
    }
    std::string s = "<pre>" + head + "</pre>";
    if (folded) {
        s += "<details><summary>all " + std::to_string(d.lines.size()) + " lines</summary><pre>" +
             all + "</pre></details>";
    }
    // Output can exist even when the command did not end well; the status tells the reader not to
    // take these lines as a normal answer.
    if (d.status != CommandStatus::kOk) {
        s += "<small>(" + escape(word(d.status)) + ")</small>";
    }
    return s;
}

std::string identity_block(const Report &r) {
    const Identity &id = r.identity;
    // The local time is added only when known, and the zone id only when there is one beside the
    // zone.
    std::string clock = escape(id.clock_utc);
    if (!id.clock_local.empty()) {
        clock += "; local " + escape(id.clock_local) + " " + escape(id.zone) +
                 (id.zone_id.empty() ? "" : " (" + escape(id.zone_id) + ")");
    }
    // A negative uptime means unknown. It is held in seconds and human_ms takes milliseconds, so
    // 12.5 becomes 12500.
    const std::string up =
        id.uptime_s < 0 ? "&ndash;" : human_ms(static_cast<int64_t>(id.uptime_s * 1000));
    const std::string kernel = escape(id.kernel_name + " " + id.kernel_release + " " + id.machine);
    std::string s = "<table class=\"identity\">";
    s += "<tr><th>host</th><td>" + escape(id.host) + "</td><th>kernel</th><td title=\"" +
         escape(id.kernel_version) + "\">" + kernel + "</td></tr>";
    s += "<tr><th>clock</th><td>" + clock + "</td><th>uptime</th><td>" + up + "</td></tr>";
    s += "<tr><th>boot id</th><td><code>" + (id.boot_id.empty() ? "&ndash;" : escape(id.boot_id)) +
         "</code></td><th>versions</th><td>tech-bundle " + escape(id.program_version) +
         ", libtech_cli " + escape(id.library_version) + "</td></tr>";
    s += "<tr><th>device</th><td colspan=\"3\">" + device_lines(id.device) + "</td></tr>";
    return s + "</table>\n";
}

std::string summary(const Report &r) {
    std::string s = "<h2>Summary</h2>\n<table class=\"summary\">";
    // The value is inserted as markup, since some rows carry links and spans; callers must escape
    // plain text themselves, as the root row does.
    auto row = [&s](const char *k, const std::string &v) {
        s += "<tr><th>" + std::string(k) + "</th><td>" + v + "</td></tr>";
    };
    row("start", iso_utc(r.start_unix));
    row("end", iso_utc(r.end_unix));
    row("duration", human_ms(r.duration_ms));
    row("root", escape(r.root));
    row("complete", verdict(r));
    // Unlike the verdict, this row lists every status, zeros included.
    std::string counts;
    for (const CommandStatus st : every_status<CommandStatus>()) {
        counts += std::string(word(st)) + " " + std::to_string(count_status(r.commands, st)) + " ";
    }
    row("commands", counts);
    uint64_t kept = 0;
    for (const CommandResult &c : r.commands) {
        kept += c.bytes;
    }
    row("output kept", human_bytes(kept));
    uint64_t copied = 0;
    for (const FileResult &f : r.files) {
        // A file without a member is not in the archive, so its size does not count as copied.
        copied += f.member.empty() ? 0 : f.size;
    }
    row("files", std::to_string(r.files.size()) + " (" + human_bytes(copied) + " copied)");
    row("redaction", redaction_row(r));
    row("members",
        "<a href=\"manifest.json\">manifest.json</a> <a href=\"tech-support.txt\">"
        "tech-support.txt</a> <a href=\"SHA256SUMS\">SHA256SUMS</a>");
    return s + "</table>\n";
}

std::string slowest(const Report &r) {
    // Indexes are sorted rather than results, because cmd_link() needs each command's place in the
    // full table.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
        if (was_run(r.commands[i])) {
            order.push_back(i);
        }
    }
    // When no command was run the whole section is left out, heading included.
    if (order.empty()) {
        return "";
    }
    const std::size_t n = std::min(kSlowest, order.size());
    // Only the first n places are put in order; what follows them is unspecified and not read.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      [&r](std::size_t a, std::size_t b) {
                          const int64_t da = r.commands[a].duration_ms;
                          const int64_t db = r.commands[b].duration_ms;
                          // Equal durations fall back to command order, which makes the page
                          // repeatable: durations 5, 9, 9 give the indexes 1, 2, 0.
                          return da != db ? da > db : a < b;
                      });
    std::string s = "<section id=\"slowest\"><h2>Slowest " + std::to_string(n) +
                    "</h2>\n<table class=\"slowest\"><tr><th>#</th><th>command</th><th>status</th>"
                    "<th>time</th><th>bytes</th></tr>\n";
    for (std::size_t k = 0; k < n; ++k) {
        const CommandResult &c = r.commands[order[k]];
        s += "<tr><td class=\"num\">" + cmd_link(order[k]) + "</td><td><code>" + escape(c.text) +
             "</code></td><td class=\"" + word(c.status) + "\">" + word(c.status) + "</td>" +
             time_cell(c.duration_ms) + size_cell(c.bytes) + "</tr>\n";
    }
    return s + "</table></section>\n";
}

std::string commands_table(const Report &r) {
    // The scale for every bar in the table, so it has to be complete before the first row is
    // built. It stays 0 when there are no commands or all took 0 ms, which bar() accepts.
    int64_t longest = 0;
    for (const CommandResult &c : r.commands) {
        longest = std::max(longest, c.duration_ms);
    }
    std::string s =
        "<h2 id=\"commands\">Commands</h2>\n<table class=\"commands\"><tr><th>#</th>"
        "<th>command</th><th>status</th><th>exit</th><th>time</th><th>duration</th>"
        "<th>bytes</th><th>redactions</th><th>output</th></tr>\n";
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
        const CommandResult &c = r.commands[i];
        const std::string status =
            word(c.status) + (c.detail.empty() ? "" : " (" + escape(c.detail) + ")");
        // Every output lives in the transcript, under its banner.
        const std::string output = r.transcript_status == FileStatus::kCopied && in_transcript_of(c)
                                       ? "<a href=\"tech-support.txt\">transcript</a>"
                                       : "&ndash;";
        // The row's class colours it by status, while the anchor goes on the number cell, the
        // target of cmd_link(). The exit code is shown only for a command that exited; otherwise a
        // dash stands there, so that a default value is not read as a real code.
        s += "<tr class=\"" + std::string(word(c.status)) + "\"><td class=\"num\" id=\"" +
             cmd_anchor(i) + "\">" + std::to_string(i + 1) + "</td><td><code>" + escape(c.text) +
             "</code></td><td>" + status + "</td><td class=\"num\">" +
             (c.exited ? std::to_string(c.exit_code) : "&ndash;") + "</td>" +
             time_cell(c.duration_ms) + "<td>" + bar(c.duration_ms, longest) + "</td>" +
             size_cell(c.bytes) + "<td class=\"num\">" + std::to_string(c.redactions) +
             (c.redaction_rules.empty()
                  ? ""
                  : "<br><small>" + rules_text(c.redaction_rules) + "</small>") +
             "</td><td>" + output + "</td></tr>\n";
    }
    return s + "</table>\n";
}

// Builds both file tables. The id is the heading's anchor and also the prefix of the row anchors,
// so "file" gives "file-1" for the first row; it must differ between the tables or the anchors
// would collide. Title and id are inserted unescaped and are literals at both calls.
std::string files_table(const char *title, const char *id, const std::vector<FileResult> &files) {
    std::string s = "<h2 id=\"" + std::string(id) + "\">" + title +
                    "</h2>\n<table class=\"files\"><tr><th>path</th><th>status</th>"
                    "<th>size</th><th>sha256</th><th>member</th><th>redaction</th></tr>\n";
    for (std::size_t j = 0; j < files.size(); ++j) {
        const FileResult &f = files[j];
        s += "<tr class=\"" + std::string(word(f.status)) + "\"><td id=\"" + id + "-" +
             std::to_string(j + 1) + "\"><code>" + escape(f.path) + "</code></td><td>" +
             word(f.status) + (f.detail.empty() ? "" : " (" + escape(f.detail) + ")") + "</td>" +
             size_cell(f.size) + "<td><code>" + escape(f.sha256) + "</code></td><td>" +
             link_or_dash(f.member, f.member) + "</td><td" +
             (f.redaction == "not-redacted" ? " class=\"not-redacted\"" : "") + ">" +
             (f.redaction.empty() ? "&ndash;" : f.redaction) +
             (f.redaction_rules.empty() ? "" : " (" + rules_text(f.redaction_rules) + ")") +
             "</td></tr>\n";
    }
    return s + "</table>\n";
}

}  // namespace

// Joins the sections in reading order. The helpers return finished markup, so only the bundle's
// name is escaped here. The content policy starts from 'none', which keeps a browser from running
// scripts or loading anything; 'unsafe-inline' for styles is what lets the embedded style sheet
// apply, so moving the CSS to a separate file would need a policy change too.
std::string index_html(const Report &r) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'; img-src data:\">"
           "<title>" +
           escape(r.top) + "</title><style>" + kStyle +
           "</style></head><body>\n<h1>Support bundle " + escape(r.top) + "</h1>\n" +
           identity_block(r) + "<p class=\"verdict\">" + verdict(r) + "</p>\n" + problems(r) +
           summary(r) + slowest(r) + commands_table(r) +
           files_table("Dump files", "file", r.files) +
           files_table("Working files", "working", r.working) + "<p>tech-bundle " +
           TECH_CLI_VERSION_STRING + "</p>\n</body></html>\n";
}

}  // namespace tech_bundle

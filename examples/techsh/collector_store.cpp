#include "collector_store.h"

#include <fstream>
#include <string_view>

#include "tech_cli.h"

namespace techsh {

namespace {

// Working-directory names of the collector's store and the library's two
// spools, as tech_cli_make_tmp_file expects them.
constexpr const char kStoreName[] = "/mng/tech_support/.tech_collected.txt";
constexpr const char kCmdSpoolName[] = "/mng/tech_support/.tech_cmd.txt";
constexpr const char kDumpSpoolName[] = "/mng/tech_support/.tech_dump.txt";

// Store lines: "cmd <command>" or "dump <path>", the command without its
// line feed, with backslash and control bytes escaped as \\, \n, \r and
// \xHH so that each registration stays on one line.
constexpr std::string_view kCmdTag = "cmd ";
constexpr std::string_view kDumpTag = "dump ";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes the store's escapes; an escape it does not know is kept as it is.
std::string unescape(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        char next = v[i + 1];
        if (next == '\\' || next == 'n' || next == 'r') {
            out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : '\\');
            ++i;
        } else if (next == 'x' && i + 3 < v.size() && hex_digit(v[i + 2]) >= 0 &&
                   hex_digit(v[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(v[i + 2]) * 16 + hex_digit(v[i + 3])));
            i += 3;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

std::string working_path(const char *name) {
    char buf[512] = {};
    tech_cli_make_tmp_file(name, buf, sizeof buf);
    return buf;
}

std::size_t count_lines(const std::string &path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += !line.empty();
    }
    return n;
}

}  // namespace

CollectorStore read_collector_store() {
    CollectorStore store;
    store.path = working_path(kStoreName);
    if (store.path.empty()) {
        return store;
    }
    std::ifstream in(store.path);
    store.present = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        std::string_view v = line;
        if (v.starts_with(kCmdTag)) {
            store.commands.push_back(unescape(v.substr(kCmdTag.size())));
        } else if (v.starts_with(kDumpTag)) {
            store.dump_files.push_back(unescape(v.substr(kDumpTag.size())));
        }
    }
    return store;
}

SpoolCounts read_spool_counts() {
    SpoolCounts counts;
    std::string cmd = working_path(kCmdSpoolName);
    std::string dump = working_path(kDumpSpoolName);
    if (!cmd.empty()) {
        counts.commands = count_lines(cmd);
    }
    if (!dump.empty()) {
        counts.dump_files = count_lines(dump);
    }
    return counts;
}

}  // namespace techsh

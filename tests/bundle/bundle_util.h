// Helpers of the tech-bundle tests: a runner script with commands that
// behave badly on purpose, the program run to its end, and a bundle
// checked from outside (system tar, sha256sum -c, the manifest matched
// member by member).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace bundle_test {

using nlohmann::json;
using tech_cli_test::ProgramOptions;
using tech_cli_test::ProgramResult;
using tech_cli_test::run_program;

// How much slower than native this test runs: memcheck (which the suite's
// valgrind pass applies to tech-bundle too) stretches every time bound.
inline double slow_factor() {
    static const double factor =
        tech_cli_test::read_file("/proc/self/maps").find("vgpreload") != std::string::npos ? 20 : 1;
    return factor;
}
inline bool under_valgrind() {
    return slow_factor() > 1;
}
// A time limit handed to tech-bundle, in seconds: under memcheck, with
// other memcheck runs beside it on a small machine, a limit of a second or
// so would end commands before they could start or finish.
inline std::string limit_s(double s) {
    return std::to_string(s * slow_factor());
}

// The runner script: argument 1 is the command. The hanging commands append
// their process ids to "pids", so a test can check that they ended; the
// sleeping ones append "<command> <start> <end>" to "times", in seconds of
// the system's uptime.
inline const char kRunnerScript[] = R"(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  "show clock") echo "12:00:00 UTC" ;;
  "show version") echo "version 1.0"; echo "built today" ;;
  "fail") echo "something broke" >&2; exit 3 ;;
  "hang"|"hang "*) echo $$ >> "$dir/pids"; echo "started"; exec sleep 300 ;;
  "hang-ignoring-term") echo $$ >> "$dir/pids"; trap '' TERM; while :; do sleep 1; done ;;
  "flood") head -c 5000000 /dev/zero ;;
  "show running-config") cat "$dir/config.txt" ;;
  "echo "*) echo "${1#echo }" ;;
  sleep*) read -r t0 _ < /proc/uptime; sleep "${1#sleep }"; read -r t1 _ < /proc/uptime
    echo "$1 $t0 $t1" >> "$dir/times"; echo "slept ${1#sleep }" ;;
  *) echo "% Unknown command: $1"; exit 1 ;;
esac
)";

inline void write_executable(const std::string &path, const std::string &text) {
    tech_cli_test::write_file(path, text);
    chmod(path.c_str(), 0755);
}

// Runs a system tool (tar, sha256sum, ...) through env: the suite's memcheck
// pass follows the programs of this build, not env and what it starts.
inline ProgramResult run_tool(std::vector<std::string> argv, const ProgramOptions &opt = {}) {
    argv.insert(argv.begin(), "env");
    return run_program(argv, opt);
}

// Runs tech-bundle with args; its TMPDIR is the caller's.
inline ProgramResult run_bundle(const std::vector<std::string> &args, int timeout_s = 60) {
    timeout_s = static_cast<int>(timeout_s * slow_factor());
    std::vector<std::string> argv = {TECH_BUNDLE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions opt;
    opt.timeout_s = timeout_s;
    return run_program(argv, opt);
}

// The names of the entries of a directory, without "." and "..".
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

// The archive suffix of name (".tar.zst" or ".tar.gz"), "" for neither.
inline std::string archive_suffix_of(const std::string &name) {
    for (const std::string suffix : {".tar.zst", ".tar.gz"}) {
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return suffix;
        }
    }
    return "";
}

// The tar option that reads the archive's compression.
inline std::string tar_filter(const std::string &archive) {
    return archive_suffix_of(archive) == ".tar.gz" ? "-z" : "--zstd";
}

// The one bundle archive in dir, "" when there is none or more than one.
inline std::string find_bundle(const std::string &dir) {
    std::string found;
    int count = 0;
    for (const std::string &n : list_dir(dir)) {
        if (!archive_suffix_of(n).empty()) {
            found = dir + "/" + n;
            ++count;
        }
    }
    return count == 1 ? found : "";
}

inline uint64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

// An extracted bundle.
struct Bundle {
    std::string archive;
    std::string top;  // extracted top folder
    json manifest;
    std::string file(const std::string &member) const {
        return tech_cli_test::read_file(top + "/" + member);
    }
};

// Reads the SHA256SUMS lines into member -> checksum.
inline std::map<std::string, std::string> read_sums(const std::string &path) {
    std::map<std::string, std::string> sums;
    std::istringstream in(tech_cli_test::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 66) {
            sums[line.substr(66)] = line.substr(0, 64);
        }
    }
    return sums;
}

// Checks every member named by the manifest against the extracted tree and
// the member checksums: the transcript holds each command's output where
// the manifest says, and no member is left unnamed.
inline void check_members(const Bundle &b, const std::map<std::string, std::string> &sums) {
    std::set<std::string> named = {"manifest.json", "index.html", "SHA256SUMS"};
    const json &transcript = b.manifest["transcript"];
    const bool in_transcript = !transcript["member"].is_null();
    if (in_transcript) {
        EXPECT_EQ(transcript["member"], "tech-support.txt");
        named.insert("tech-support.txt");
        EXPECT_EQ(file_size(b.top + "/tech-support.txt"), transcript["size"].get<uint64_t>());
        EXPECT_TRUE(sums.count("tech-support.txt"));
    }
    for (const json &c : b.manifest["commands"]) {
        // Commands of registrants not trusted never reach the transcript.
        if (!in_transcript || c["status"] == "untrusted") {
            EXPECT_TRUE(c["transcript_offset"].is_null()) << c.dump();
            EXPECT_TRUE(c["transcript_length"].is_null()) << c.dump();
            continue;
        }
        EXPECT_EQ(c["transcript_length"], c["bytes"]) << c.dump();
        EXPECT_LE(c["transcript_offset"].get<uint64_t>() + c["transcript_length"].get<uint64_t>(),
                  transcript["size"].get<uint64_t>())
            << c.dump();
    }
    for (const char *list : {"files", "working"}) {
        for (const json &f : b.manifest[list]) {
            if (f["member"].is_null()) {
                continue;
            }
            const std::string m = f["member"];
            named.insert(m);
            EXPECT_EQ(file_size(b.top + "/" + m), f["size"].get<uint64_t>()) << m;
            ASSERT_TRUE(sums.count(m)) << m;
            EXPECT_EQ(sums.at(m), f["sha256"]) << m;
        }
    }
    for (const auto &[member, sha] : sums) {
        EXPECT_TRUE(named.count(member)) << "member not in the manifest: " << member;
    }
    EXPECT_EQ(sums.size() + 1, named.size());  // SHA256SUMS does not list itself
}

// Extracts the bundle in dir with the system tar into dir/x and checks it
// from outside. With verify_files false the member checksums are checked
// from the manifest only (for members too large to extract).
inline Bundle open_bundle(const std::string &archive, bool extract_all = true) {
    Bundle b;
    b.archive = archive;
    const std::string dir = archive.substr(0, archive.rfind('/'));
    const std::string base = archive.substr(archive.rfind('/') + 1);
    const std::string suffix = archive_suffix_of(base);
    const std::string name = base.substr(0, base.size() - suffix.size());
    EXPECT_EQ(tech_cli_test::mode_of(archive), 0600u);
    ProgramOptions in_dir;
    in_dir.cwd = dir;
    const ProgramResult sum = run_tool({"sha256sum", "-c", base + ".sha256"}, in_dir);
    EXPECT_EQ(sum.status, 0) << sum.out << sum.err;
    const std::string x = dir + "/x";
    mkdir(x.c_str(), 0755);
    std::vector<std::string> tar = {"tar", tar_filter(archive), "-xf", archive, "-C", x};
    if (!extract_all) {
        tar.push_back("--exclude=" + name + "/files");
    }
    const ProgramResult untar = run_tool(tar);
    EXPECT_EQ(untar.status, 0) << untar.err;
    EXPECT_EQ(list_dir(x), std::vector<std::string>{name});
    b.top = x + "/" + name;
    b.manifest = json::parse(b.file("manifest.json"));
    if (extract_all) {
        ProgramOptions in_top;
        in_top.cwd = b.top;
        const ProgramResult inner = run_tool({"sha256sum", "-c", "--quiet", "SHA256SUMS"}, in_top);
        EXPECT_EQ(inner.status, 0) << inner.out << inner.err;
        check_members(b, read_sums(b.top + "/SHA256SUMS"));
    }
    return b;
}

// A command's output as the bundle keeps it: cut out of tech-support.txt
// by the offsets in its manifest entry, as `tail -c +$((off+1)) | head -c
// len` would.
inline std::string output_of(const Bundle &b, const json &entry) {
    const std::string transcript = b.file("tech-support.txt");
    const uint64_t off = entry["transcript_offset"].get<uint64_t>();
    const uint64_t len = entry["transcript_length"].get<uint64_t>();
    EXPECT_LE(off + len, transcript.size()) << entry.dump();
    return off <= transcript.size() ? transcript.substr(off, len) : "";
}

// The manifest entry of the command with this text.
inline json command_entry(const Bundle &b, const std::string &text) {
    for (const json &c : b.manifest["commands"]) {
        if (c["text"] == text) {
            return c;
        }
    }
    ADD_FAILURE() << "no command " << text;
    return json::object();
}

// The output of the command with this text.
inline std::string command_output(const Bundle &b, const std::string &text) {
    return output_of(b, command_entry(b, text));
}

inline json file_entry(const Bundle &b, const std::string &path) {
    for (const json &f : b.manifest["files"]) {
        if (f["path"] == path) {
            return f;
        }
    }
    ADD_FAILURE() << "no file " << path;
    return json::object();
}

}  // namespace bundle_test

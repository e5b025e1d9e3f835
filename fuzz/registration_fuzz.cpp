// The two registration calls on arbitrary text with no collector, so that
// every registration goes to its spool.
//
// The input is a series of (kind, length, text) entries. Invariant: a call
// that returns 0 adds exactly one line to its spool - the text with its
// final line end, if any, replaced by one line feed - and a call that
// returns -1 adds nothing; the other spool never changes. So the spool
// never holds a line that was not one registration.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/working_names.h"
#include "tech_cli.h"

namespace {

constexpr std::size_t kLongestText = 600;  // past both limits
constexpr int kMostCalls = 8;

std::string working_path(const char *name) {
    char buf[tech_cli::kPathSize] = {};
    tech_cli_make_tmp_file(name, buf, sizeof buf);
    return buf;
}

std::string read_whole(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            out.append(buf, n);
        }
        std::fclose(f);
    }
    return out;
}

// The spool entry of an accepted text: one final CR LF, LF or CR becomes
// the entry's line feed; a text without one gets it.
std::string expected_entry(std::string text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    const std::string cmd_spool = working_path(tech_cli::kCmdSpoolName);
    const std::string dump_spool = working_path(tech_cli::kDumpSpoolName);
    FUZZ_CHECK(!cmd_spool.empty() && !dump_spool.empty());
    unlink(cmd_spool.c_str());
    unlink(dump_spool.c_str());

    tech_cli_fuzz::Input in(data, size);
    for (int call = 0; call < kMostCalls && !in.empty(); ++call) {
        const bool dump = (in.byte() & 1u) != 0;
        const std::size_t len = in.take<uint16_t>() % (kLongestText + 1);
        std::string text(in.bytes(len));
        text = text.substr(0, text.find('\0'));  // what the C call sees

        const std::string &spool = dump ? dump_spool : cmd_spool;
        const std::string &other = dump ? cmd_spool : dump_spool;
        const std::string before = read_whole(spool);
        const std::string other_before = read_whole(other);
        const int32_t rc =
            dump ? tech_reg_dump_file(text.c_str()) : tech_reg_diagnostic_cmd(text.c_str());
        const std::string after = read_whole(spool);

        FUZZ_CHECK(rc == 0 || rc == -1);
        FUZZ_CHECK(read_whole(other) == other_before);
        if (rc != 0) {
            FUZZ_CHECK(after == before);
            continue;
        }
        FUZZ_CHECK(after.size() > before.size());
        FUZZ_CHECK(after.compare(0, before.size(), before) == 0);
        const std::string added = after.substr(before.size());
        FUZZ_CHECK(added.find('\n') == added.size() - 1);  // one whole line
        FUZZ_CHECK(added == (dump ? text + "\n" : expected_entry(text)));
    }
    return 0;
}

// The caps keep the head and the tail: an output over --max-output and a
// text dump file over --max-file keep their first and their last lines,
// with one marker line where the middle was cut and the cut counted in the
// manifest; a binary file over --max-file is still left out; memory stays
// small whatever the output's size.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>

#include "bundle_fixture.h"

namespace bundle_test {
namespace {

// "from\n" ... "to\n", as seq prints them.
std::string seq_text(uint64_t from, uint64_t to) {
    std::string s;
    for (uint64_t i = from; i <= to; ++i) {
        s += std::to_string(i) + "\n";
    }
    return s;
}

// Equal texts; on failure only their sizes and where they part, not
// megabytes of text.
void expect_same(const std::string &got, const std::string &want) {
    const auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size()
                             << ", apart from byte " << (parted.first - got.begin());
}

// A kept text split at its marker line.
struct Kept {
    std::string head;
    std::string marker;  // the marker line with its line end
    std::string tail;
    uint64_t marker_count = 0;  // the number the marker says
};

// Splits text at its one marker line; a failure when there is not exactly
// one, or when it is not a line of its own.
Kept split_at_marker(const std::string &text) {
    Kept k;
    const std::string start = "% ... ";
    EXPECT_EQ(tech_cli_test::count_of(text, start), 1u) << text.substr(0, 200);
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
        return k;
    }
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << "the marker starts within a line";
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos);
    k.head = text.substr(0, at);
    k.marker = text.substr(at, end + 1 - at);
    k.tail = text.substr(end + 1);
    k.marker_count = std::stoull(k.marker.substr(start.size()));
    const uint64_t n = k.marker_count;
    EXPECT_EQ(k.marker,
              start + std::to_string(n) + (n == 1 ? " byte" : " bytes") + " cut here ...\n");
    return k;
}

// Checks that kept holds seq 1..last's first and last whole lines around
// the marker, that what it left out is what cut says, and that each part
// is as large as its share of cap allows but for the line it was cut back to.
void expect_seq_ends(const std::string &kept, uint64_t last, uint64_t cut, uint64_t cap) {
    const Kept k = split_at_marker(kept);
    const auto lines = [](const std::string &s) {
        return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
    };
    const uint64_t head_lines = lines(k.head);
    const uint64_t tail_lines = lines(k.tail);
    expect_same(k.head, seq_text(1, head_lines));
    expect_same(k.tail, seq_text(last - tail_lines + 1, last));
    const uint64_t total = seq_text(1, last).size();
    EXPECT_EQ(cut, total - k.head.size() - k.tail.size());
    EXPECT_EQ(k.marker_count, cut);
    const uint64_t head_share = std::min<uint64_t>(1 << 20, cap / 2);
    const uint64_t line = std::to_string(last).size() + 1;
    EXPECT_LE(k.head.size(), head_share);
    EXPECT_GT(k.head.size() + line, head_share);
    EXPECT_LE(k.tail.size(), cap - head_share);
    EXPECT_GT(k.tail.size() + 2 * line, cap - head_share);
}

// The manifest's count of cut bytes of a command or file entry.
uint64_t cut_of(const json &entry) {
    EXPECT_TRUE(entry.contains("cut_bytes")) << entry.dump();
    return entry.value("cut_bytes", uint64_t{0});
}

class CapsTest : public BundleTest {
  protected:
    std::string at(const std::string &name) const { return root() + "/" + name; }
    // tech-bundle with sh -c as its runner.
    ProgramResult run_sh(std::vector<std::string> extra, int timeout_s = 60) const {
        std::vector<std::string> args = {"--cli", "sh -c", "--output-dir", out_, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_bundle(args, timeout_s);
    }
    void fresh_output() const {
        ASSERT_EQ(run_tool({"rm", "-rf", out_}).status, 0);
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    }
};

TEST_F(CapsTest, OutputOverTheCapKeepsItsFirstAndLastLines) {
    struct Case {
        const char *cap;
        uint64_t cap_bytes;
        uint64_t last;  // seq 1 last
        const char *after;
        const char *status;
    };
    const Case cases[] = {
        {"1000", 1000, 5000, "", "truncated"},
        {"64K", 64 << 10, 200000, "", "truncated"},
        // The head is 1 MiB, not half of the cap; the tail takes the rest.
        {"3M", 3 << 20, 1200000, "", "truncated"},
        // A command ended at its time limit keeps its ends too.
        {"64K", 64 << 10, 200000, "; exec sleep 300", "timed-out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cap) + " " + std::to_string(c.last) + c.after);
        fresh_output();
        const std::string command = "seq 1 " + std::to_string(c.last) + c.after;
        const ProgramResult r = run_sh({"--command", command, "--max-output", c.cap,
                                        "--command-timeout", limit_s(4), "--no-redact"});
        ASSERT_EQ(r.status, 1) << r.err;
        const Bundle b = open_bundle(find_bundle(out_));
        const json e = command_entry(b, command);
        EXPECT_EQ(e["status"], c.status);
        const uint64_t total = seq_text(1, c.last).size();
        EXPECT_EQ(e["output_bytes"], total);
        const std::string kept = output_of(b, e);
        expect_seq_ends(kept, c.last, cut_of(e), c.cap_bytes);
        EXPECT_EQ(e["bytes"], kept.size());
        // The transcript holds the same text.
        EXPECT_NE(b.file("tech-support.txt").find(kept), std::string::npos);
    }
}

TEST_F(CapsTest, OutputAtTheCapIsWholeAndOneByteMoreIsCut) {
    // No line ends at all: the cut points stay where the shares end, and
    // the marker gets a line end of its own before it. Redacted, the tail
    // (the end of a line whose start was cut) is left out.
    struct Case {
        uint64_t size;
        bool redact;
        const char *status;
        uint64_t cut;
        uint64_t tail;
    };
    const Case cases[] = {{4095, false, "ok", 0, 0},
                          {4096, false, "ok", 0, 0},
                          {4096, true, "ok", 0, 0},
                          {4097, false, "truncated", 1, 2048},
                          {4097, true, "truncated", 2049, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.redact ? " redacted" : ""));
        fresh_output();
        const std::string command = "head -c " + std::to_string(c.size) + " /dev/zero | tr '\\0' x";
        std::vector<std::string> args = {"--command", command, "--max-output", "4K"};
        if (!c.redact) {
            args.push_back("--no-redact");
        }
        const ProgramResult r = run_sh(args);
        ASSERT_LE(r.status, 1) << r.err;
        const Bundle b = open_bundle(find_bundle(out_));
        const json e = command_entry(b, command);
        EXPECT_EQ(e["status"], c.status);
        EXPECT_EQ(cut_of(e), c.cut);
        const std::string kept = output_of(b, e);
        if (c.cut == 0) {
            expect_same(kept, std::string(c.size, 'x'));
        } else {
            expect_same(kept, std::string(2048, 'x') + "\n% ... " + std::to_string(c.cut) +
                                  (c.cut == 1 ? " byte" : " bytes") + " cut here ...\n" +
                                  std::string(c.tail, 'x'));
        }
    }
}

// Once the middle is gone, the redactor cannot see what a line or a block
// began with: the cut points of a redacted output keep clear of it, and the
// marker stays as it is.
TEST_F(CapsTest, RedactedCutsLeaveNoHalfBlockOrHalfLine) {
    const std::string key_line = "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu";
    // n lines of a key's body.
    const auto body = [&](int n) {
        return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do echo " + key_line +
               "; i=$((i+1)); done\n";
    };
    struct Case {
        const char *name;
        std::string script;  // the output: its head is 32 KiB, its tail 32 KiB
        const char *secret;  // in no line of the bundle
        std::string head;    // the head, or "" when it is not looked at
        std::string tail;    // the tail, or "": one of at least 16 KiB
    };
    const Case cases[] = {
        {"a key block opened in the head",
         "seq 1 5000\necho '-----BEGIN RSA PRIVATE KEY-----'\n" + body(500) +
             "echo '-----END RSA PRIVATE KEY-----'\nseq 1 20000\n",
         "MIIB", seq_text(1, 5000), ""},
        {"a key block closed in the tail",
         "seq 1 20000\necho '-----BEGIN RSA PRIVATE KEY-----'\n" + body(1000) +
             "echo '-----END RSA PRIVATE KEY-----'\nseq 1 1000\n",
         "MIIB", "", seq_text(1, 1000)},
        {"a server block whose opening line was cut",
         "seq 1 20000\necho 'tacacs server T1'\n"
         "i=0; while [ $i -lt 1500 ]; do echo ' address ipv4 10.0.0.1'; i=$((i+1)); done\n"
         "echo ' key PLAINSECRET'\necho 'line vty 0 4'\nseq 1 1000\n",
         "PLAINSECRET", "", "line vty 0 4\n" + seq_text(1, 1000)},
        {"a long line whose start was cut",
         "seq 1 20000\nprintf 'api_key='\nhead -c 300000 /dev/zero | tr '\\0' S\necho\n"
         "seq 1 2000\n",
         "SSSSSSSS", "", seq_text(1, 2000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_output();
        write_executable(at("out.sh"), "#!/bin/sh\n" + c.script);
        const std::string command = "sh " + at("out.sh");
        ASSERT_EQ(run_sh({"--command", command, "--max-output", "64K"}).status, 1);
        const Bundle b = open_bundle(find_bundle(out_));
        const json e = command_entry(b, command);
        EXPECT_EQ(e["status"], "truncated");
        const std::string kept = output_of(b, e);
        EXPECT_EQ(kept.find(c.secret), std::string::npos);
        const Kept k = split_at_marker(kept);
        EXPECT_EQ(k.marker_count, cut_of(e));
        if (!c.head.empty()) {
            expect_same(k.head, c.head);
        }
        if (!c.tail.empty()) {
            expect_same(k.tail, c.tail);
        } else {
            EXPECT_GT(k.tail.size(), 16u << 10) << "the tail is kept";
        }
    }
}

TEST_F(CapsTest, RedactionRunsOverHeadAndTailAndLeavesTheMarker) {
    const std::string command =
        "echo 'enable secret 5 HEADSECRET'; seq 1 100000; echo 'enable secret 5 TAILSECRET'";
    ASSERT_EQ(run_sh({"--command", command, "--max-output", "64K"}).status, 1);
    const Bundle b = open_bundle(find_bundle(out_));
    const json e = command_entry(b, command);
    EXPECT_EQ(e["status"], "truncated");
    EXPECT_EQ(e["redactions"], 2);
    const std::string kept = output_of(b, e);
    EXPECT_EQ(kept.find("HEADSECRET"), std::string::npos);
    EXPECT_EQ(kept.find("TAILSECRET"), std::string::npos);
    const Kept k = split_at_marker(kept);
    EXPECT_EQ(k.head.rfind("enable secret 5 ", 0), 0u) << k.head.substr(0, 60);
    EXPECT_NE(k.tail.find("99999\n100000\nenable secret 5 "), std::string::npos)
        << k.tail.substr(k.tail.size() - 60);
    EXPECT_EQ(k.marker_count, cut_of(e));
}

TEST_F(CapsTest, TextFileOverMaxFileKeepsItsEndsAndABinaryOneStaysOut) {
    const uint64_t last = 100000;
    tech_cli_test::write_file(at("app.log"), seq_text(1, last));
    tech_cli_test::write_file(at("at-cap.log"), seq_text(1, 2000).substr(0, 4096));
    std::string core(100000, '\0');
    core.replace(0, 4,
                 "\x7f"
                 "ELF");
    tech_cli_test::write_file(at("app.core"), core);
    // A key block whose BEGIN line falls in the cut and whose END line in
    // the tail: redacted, the tail starts after it.
    std::string keyed = seq_text(1, 20000) + "-----BEGIN RSA PRIVATE KEY-----\n";
    for (int i = 0; i < 1000; ++i) {
        keyed += "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n";
    }
    keyed += "-----END RSA PRIVATE KEY-----\n" + seq_text(1, 100);
    tech_cli_test::write_file(at("keyed.log"), keyed);
    write_dump_spool(at("app.log") + "\n" + at("at-cap.log") + "\n" + at("app.core") + "\n" +
                     at("keyed.log") + "\n");
    // Redacted (through its redacted copy) and as it is: the same member.
    std::string members[2];
    for (int redact = 0; redact < 2; ++redact) {
        SCOPED_TRACE(redact != 0 ? "redacted" : "not redacted");
        fresh_output();
        std::vector<std::string> args = {"--max-file", "4K"};
        if (redact == 0) {
            args.push_back("--no-redact");
        }
        const ProgramResult r = bundle(args);
        ASSERT_EQ(r.status, 0) << r.err;  // a file over its cap leaves the bundle complete
        const Bundle b = open_bundle(find_bundle(out_));
        EXPECT_TRUE(b.manifest["complete"]);
        const json log = file_entry(b, at("app.log"));
        ASSERT_EQ(log["status"], "truncated");
        members[redact] = b.file(log["member"]);
        expect_seq_ends(members[redact], last, cut_of(log), 4096);
        EXPECT_EQ(log["size"], members[redact].size());
        EXPECT_EQ(b.manifest["totals"]["files"]["truncated"], 2);
        const json at_cap = file_entry(b, at("at-cap.log"));
        EXPECT_EQ(at_cap["status"], "copied");
        EXPECT_EQ(cut_of(at_cap), 0);
        expect_same(b.file(at_cap["member"]), seq_text(1, 2000).substr(0, 4096));
        const json bin = file_entry(b, at("app.core"));
        EXPECT_EQ(bin["status"], "too-large");
        EXPECT_TRUE(bin["member"].is_null());
        EXPECT_EQ(bin["size"], core.size());
        const json key = file_entry(b, at("keyed.log"));
        ASSERT_EQ(key["status"], "truncated");
        const Kept k = split_at_marker(b.file(key["member"]));
        EXPECT_EQ(k.marker_count, cut_of(key));
        if (redact != 0) {
            expect_same(k.tail, seq_text(1, 100));
        } else {
            EXPECT_NE(k.tail.find("MIIB"), std::string::npos) << "as it is, the tail is whole";
        }
    }
    expect_same(members[0], members[1]);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// 1 GiB through the pipe at a 1 MiB cap: the ring in the output's file
// keeps the newest bytes, nothing holds the output in memory.
TEST_F(CapsTest, GibibyteOutputAtASmallCapTakesLittleMemory) {
    if (under_valgrind()) {
        GTEST_SKIP() << "memcheck's own memory, and 1 GiB through it";
    }
    const std::string command = "head -c 1073741824 /dev/zero | tr '\\0' 'y'";
    const pid_t pid = start_bundle(
        {"--cli", "sh -c", "--command", command, "--max-output", "1M", "--no-redact", "--quiet"},
        "err", 120);
    int status = 0;
    rusage ru{};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(status)) << tech_cli_test::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << tech_cli_test::read_file(root() + "/err");
    EXPECT_LT(ru.ru_maxrss, 48 * 1024) << "peak RSS in KiB";
    const Bundle b = open_bundle(find_bundle(out_));
    const json e = command_entry(b, command);
    EXPECT_EQ(e["status"], "truncated");
    EXPECT_EQ(e["output_bytes"], 1ull << 30);
    EXPECT_EQ(cut_of(e), (1ull << 30) - (1ull << 20));
    const std::string kept = output_of(b, e);
    const Kept k = split_at_marker(kept);
    // No line ends: the marker gets one of its own before it.
    expect_same(k.head, std::string(512 << 10, 'y') + "\n");
    expect_same(k.tail, std::string(512 << 10, 'y'));
}
#endif

}  // namespace
}  // namespace bundle_test

// Headless Chromium for the tests of index.html: a fixture that finds the
// browser, gives it a short private TMPDIR and profile, and runs it on a
// page with the flags a test asks for.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundle_fixture.h"

namespace bundle_test {

// Reads a PNG's image data and counts the distinct byte values in it: a
// blank page gives a handful (filter bytes and one colour), a page with
// text, bars and coloured rows many.
inline const char kPngVariety[] = R"(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if kind == b'IDAT':
        idat += data[pos + 8:pos + 8 + n]
    pos += 12 + n
print(len(set(zlib.decompress(idat))))
)";

inline std::string find_chromium() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return "";
}

class ChromiumTest : public BundleTest {
  protected:
    void TearDown() override {
        if (!browser_tmp_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(browser_tmp_, ec);
        }
        BundleTest::TearDown();
    }

    // Chromium puts its singleton socket below TMPDIR, in a name 38
    // characters long; below a deep build tree that passes the 107 that a
    // socket address holds and the browser aborts. It gets a short private
    // TMPDIR (and its profile there) of its own.
    const std::string &browser_tmp() {
        if (browser_tmp_.empty()) {
            char tmpl[] = "/tmp/tech-bundle-page.XXXXXX";
            if (mkdtemp(tmpl) != nullptr) {
                browser_tmp_ = tmpl;
            }
        }
        return browser_tmp_;
    }

    // Runs the browser on page (a path) with flags (--dump-dom,
    // --screenshot=PATH, ...) in a window of the given size; each run gets a
    // profile of its own.
    ProgramResult chromium(const std::vector<std::string> &flags, const std::string &page,
                           const std::string &window = "1280,1024") {
        std::vector<std::string> argv = {
            chromium_,
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + browser_tmp() + "/profile-" + std::to_string(++runs_),
            "--window-size=" + window};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back("file://" + page);
        if (geteuid() == 0) {
            argv.insert(argv.begin() + 1, "--no-sandbox");
        }
        ProgramOptions opt;
        opt.timeout_s = 90;
        opt.env = {{"HOME", browser_tmp()}, {"TMPDIR", browser_tmp()}};
        return run_program(argv, opt);
    }
    ProgramResult chromium(const std::string &what, const std::string &page) {
        return chromium(std::vector<std::string>{what}, page);
    }

    // Why the browser cannot be used here, or "".
    std::string unusable() const {
        if (under_valgrind()) {
            return "memcheck would follow Chromium itself";
        }
        if (chromium_.empty()) {
            return "chromium is not installed (Debian package chromium)";
        }
        return "";
    }

    std::string chromium_ = find_chromium();
    std::string browser_tmp_;
    int runs_ = 0;
};

}  // namespace bundle_test

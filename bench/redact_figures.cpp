// Redaction figures for bench/redact_bench.sh, built by that script
// against the current rules and against an earlier revision's, so that
// both are measured in one run:
//   redact_figures LOG CORPUS_DIR
// prints the throughput on LOG with the default rules (one thread, so
// MiB/s per core), the time for 16 MiB of "y\n", and how many marked
// secrets of CORPUS_DIR/secrets/*.txt are left and how many ordinary
// lines of CORPUS_DIR/ordinary/*.txt change.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "redact.h"

namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> txt_files(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) {
                out.push_back(dir + "/" + n);
            }
        }
        closedir(d);
    }
    return out;
}

// Best of three runs, in seconds.
double seconds_to_redact(const tech_bundle::Redactor &r, const std::string &text) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        std::string copy = text;
        const auto t0 = std::chrono::steady_clock::now();
        r.apply(&copy);
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = d.count() < best ? d.count() : best;
    }
    return best;
}

// The built-in rules, in the redactors of before and after add_defaults
// said whether they compiled.
template <typename R>
bool add_built_in_rules(R *r) {
    if constexpr (requires(std::string * error) { r->add_defaults(error); }) {
        std::string error;
        if (!r->add_defaults(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
    } else {
        r->add_defaults();
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LOG CORPUS_DIR\n", argv[0]);
        return 2;
    }
    tech_bundle::Redactor r;
    if (!add_built_in_rules(&r)) {
        return 1;
    }
    const std::string log = read_text(argv[1]);
    const double mib = static_cast<double>(log.size()) / (1 << 20);
    const double t_log = seconds_to_redact(r, log);
    std::string ys;
    for (int i = 0; i < (8 << 20); ++i) {
        ys += "y\n";
    }
    const double t_ys = seconds_to_redact(r, ys);

    int secrets = 0;
    int left = 0;
    for (const std::string &file : txt_files(std::string(argv[2]) + "/secrets")) {
        std::istringstream in(read_text(file));
        std::string line;
        std::string plain;
        std::vector<std::string> marked;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '#') {
                continue;
            }
            for (std::size_t open; (open = line.find("{{")) != std::string::npos;) {
                const std::size_t close = line.find("}}", open);
                const std::string s = line.substr(open + 2, close - open - 2);
                if (s.size() >= 4) {
                    marked.push_back(s);
                }
                line = line.substr(0, open) + s + line.substr(close + 2);
            }
            plain += line + "\n";
        }
        r.apply(&plain);
        for (const std::string &s : marked) {
            ++secrets;
            left += plain.find(s) != std::string::npos ? 1 : 0;
        }
    }
    int lines = 0;
    int changed = 0;
    for (const std::string &file : txt_files(std::string(argv[2]) + "/ordinary")) {
        std::istringstream in(read_text(file));
        std::string line;
        while (std::getline(in, line)) {
            std::string text = line + "\n";
            r.apply(&text);
            ++lines;
            changed += text != line + "\n" ? 1 : 0;
        }
    }
    std::printf("log %.1f MiB: %.3f s, %.1f MiB/s\n", mib, t_log, mib / t_log);
    std::printf("16 MiB of y: %.3f s\n", t_ys);
    std::printf("secrets left: %d of %d\n", left, secrets);
    std::printf("ordinary lines changed: %d of %d\n", changed, lines);
    return 0;
}

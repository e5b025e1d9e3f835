// Streams of one Redactor on several threads at once (a command's output
// and a dump file redacted side by side): each stream has its own matcher
// state, so each gives what it gives alone.
#include "redact.h"

#include "corpus_files.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tech_bundle::Redactor;

std::string corpus_text() {
    std::string all;
    for (const char *dir : {REDACT_CORPUS_DIR "/secrets", REDACT_CORPUS_DIR "/ordinary"}) {
        for (const std::string &f : bundle_test::corpus_files(dir)) {
            std::ifstream in(f, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
    }
    return all;
}

TEST(RedactThreads, StreamsOfOneRedactorRunSideBySide) {
    const Redactor &r = Redactor::defaults();
    const std::string text = corpus_text();
    ASSERT_GT(text.size(), 10000u);
    std::string expected = text;
    const std::size_t n = r.apply(&expected);
    ASSERT_GT(n, 100u);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Redactor::Stream s(r);
                std::string out;
                // Pieces of different sizes per thread, so that the threads'
                // matches interleave differently.
                const std::size_t piece = 97 + 131 * static_cast<std::size_t>(t);
                for (std::size_t at = 0; at < text.size(); at += piece) {
                    s.feed(std::string_view(text).substr(at, piece), &out);
                }
                s.finish(&out);
                wrong[t] += out != expected || s.redactions() != n ? 1 : 0;
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}

}  // namespace

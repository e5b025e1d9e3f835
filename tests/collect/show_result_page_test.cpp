// The output callback against a real page boundary: the text sits at the
// very end of a readable page and the next page cannot be read at all, so a
// single byte read past the text's end or past its NUL ends the program.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace {

using collect_test::print;
using collect_test::RunTest;
using Texts = std::vector<std::string>;

// Two pages, the second PROT_NONE; unmapped with the holder.
class GuardedPage {
  public:
    GuardedPage() : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void *p =
            ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        base_ = static_cast<char *>(p);
        if (::mprotect(base_ + size_, size_, PROT_NONE) != 0) {
            ::munmap(base_, 2 * size_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_ != nullptr) {
            ::munmap(base_, 2 * size_);
        }
    }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    bool valid() const { return base_ != nullptr; }
    std::size_t size() const { return size_; }
    // Places bytes so that the last one is the last readable byte.
    const char *place_at_end(const std::string &bytes) {
        char *at = base_ + size_ - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

  private:
    std::size_t size_;
    char *base_ = nullptr;
};

std::string letters(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 5 + i / 2048) % 26);
    }
    return s;
}

struct PageCase {
    const char *what;
    std::size_t text;  // characters before the end of the page
    bool nul;          // a NUL follows them, as the page's last byte
    int len;           // the length passed
    std::vector<std::size_t> pieces;
};

class ShowResultAtPageEnd : public RunTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ShowResultAtPageEnd, ReadsNeitherPastTheNulNorPastTheLength) {
    const PageCase &c = GetParam();
    GuardedPage page;
    ASSERT_TRUE(page.valid());
    ASSERT_LE(c.text + 1, page.size());
    const std::string text = letters(c.text);
    const char *at = page.place_at_end(c.nul ? text + std::string(1, '\0') : text);
    tech_client_show_result(display(), at, c.len);
    Texts expected;
    std::size_t from = 0;
    for (const std::size_t n : c.pieces) {
        expected.push_back(print(text.substr(from, n)));
        from += n;
    }
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(records(), Texts{});
}

INSTANTIATE_TEST_SUITE_P(
    Guarded, ShowResultAtPageEnd,
    ::testing::Values(PageCase{"short text, generous length", 5, true, 5000, {5}},
                      PageCase{"NUL inside the first piece", 100, true, 2048, {100}},
                      PageCase{"one whole piece, then the NUL", 2048, true, 4096, {2048}},
                      PageCase{"a piece and a bit, then the NUL", 2500, true, 8192, {2048, 452}},
                      PageCase{"NUL exactly at the length", 2500, true, 2500, {2048, 452}},
                      PageCase{
                          "no NUL, the length ends at the page", 3000, false, 3000, {2048, 952}}),
    [](const ::testing::TestParamInfo<PageCase> &info) {
        std::string n;
        for (const char *p = info.param.what; *p != '\0'; ++p) {
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return n;
    });

}  // namespace

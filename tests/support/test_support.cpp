/*
 * Gives each test case its own directory as TMPDIR and supplies helpers for looking at logs,
 * files, modes and descriptors. SetUp saves the old TMPDIR before replacing it and TearDown puts
 * it back, so code that reads the variable during a case sees the new root. A log goes from
 * read_file through log_records, which finds record boundaries with is_time_stamp. Pipe and
 * SocketPair share close_fd, which marks a closed end with -1.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tech_cli.h"

namespace tech_cli_test {

void TmpdirTest::SetUp() {
    const char *base = std::getenv("TMPDIR");
    // Unset and empty are kept apart here, so that TearDown can unset the variable or restore an
    // empty value exactly.
    had_tmpdir_ = base != nullptr;
    if (had_tmpdir_) {
        saved_tmpdir_ = base;
    }
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/t.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a NUL; root_
    // is then read back from that buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    setenv("TMPDIR", root_.c_str(), 1);
}

void TmpdirTest::TearDown() {
    if (had_tmpdir_) {
        setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

std::string TmpdirTest::log_text() const {
    return read_file(path("/mng/tech_support/.tech_cli_dbg.txt"));
}

std::vector<std::string> TmpdirTest::log_messages() const {
    return log_records(log_text());
}

void TmpdirTest::clear_log() const {
    unlink(path("/mng/tech_support/.tech_cli_dbg.txt").c_str());
}

// With two stamped messages "a\nb.\n" and "c\n", the line feed after "a" is followed by "b.", not
// a stamp, so the search goes on; the result is "a\nb.\n" and "c\n".
std::vector<std::string> log_records(const std::string &text) {
    // A record runs from its time stamp to the line feed that is followed by
    // the next time stamp (or the end of the log): messages such as an added
    // command carry a line feed of their own before their closing ".\n".
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::string stamp = text.substr(pos, 16);
        // A bad stamp fails the test without stopping it, and its 16 characters are skipped all
        // the same.
        EXPECT_TRUE(is_time_stamp(stamp)) << "bad time stamp at " << pos << ": [" << stamp << "]";
        pos += 16;
        std::size_t end = pos;
        for (;;) {
            end = text.find('\n', end);
            if (end == std::string::npos) {
                end = text.size();
                break;
            }
            ++end;
            // Near the end of the text substr gives fewer than 16 characters, which is_time_stamp
            // rejects, so a short tail stays in the current record.
            if (end == text.size() || is_time_stamp(text.substr(end, 16))) {
                break;
            }
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    // An empty file makes the insertion set the stream's fail bit, but str() still returns "".
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool is_time_stamp(const std::string &s) {
    // "Dec 22 17:56:19 " or "Dec  2 07:06:09 "
    if (s.size() != 16) {
        return false;
    }
    auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    // The size check above must come first, since these indexes reach 15. Only the day's tens
    // place may be a blank; the hour, minute and second need two digits each.
    return std::isupper(static_cast<unsigned char>(s[0])) && s[3] == ' ' &&
           (digit(4) || s[4] == ' ') && digit(5) && s[6] == ' ' && digit(7) && digit(8) &&
           s[9] == ':' && digit(10) && digit(11) && s[12] == ':' && digit(13) && digit(14) &&
           s[15] == ' ';
}

std::string binary_dir() {
    // The test's environment names it; a test program started by hand
    // falls back to the tree it was built in.
    const char *dir = std::getenv("TECH_CLI_BINARY_DIR");
    // An empty variable counts as unset.
    return dir && *dir ? dir : TECH_CLI_BUILD_DIR;
}

std::string record_header(uint16_t type, uint16_t length) {
    std::string out(TECH_TLV_HEADER_SIZE, '\0');
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 2, &length, 2);
    return out;
}

std::string record(uint16_t type, const std::string &value) {
    return record_header(type, static_cast<uint16_t>(value.size())) + value;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The names "." and ".." are skipped by their leading dot. With descriptors 0, 1 and 2 open, the
// listing also shows the one opendir took, so 4 entries give 3.
int open_fd_count() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent *e = ::readdir(dir)) {
        n += e->d_name[0] != '.';
    }
    ::closedir(dir);
    return n - 1;  // the directory stream's own descriptor
}

bool nonblocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "a\nb" gives "a\n" and "b"; empty text gives no entries, and a final line feed adds no empty
// one.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

namespace {

// Resetting to -1 makes a second call do nothing, so a test may close an end early and the
// destructor will not close a number that has since been reused.
void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

Pipe::Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of programs the test executes; a write end left open there
    // would keep the reader from seeing end of file.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

void Pipe::close_read() {
    close_fd(r);
}

void Pipe::close_write() {
    close_fd(w);
}

SocketPair::SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
}

SocketPair::~SocketPair() {
    close_a();
    close_b();
}

void SocketPair::close_a() {
    close_fd(a);
}

void SocketPair::close_b() {
    close_fd(b);
}

}  // namespace tech_cli_test

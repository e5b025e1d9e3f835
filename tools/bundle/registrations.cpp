#include "registrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tech_cli.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "util.h"

namespace tech_bundle {

namespace {

constexpr char kStoreName[] = "/mng/tech_support/.tech_collected.txt";
constexpr char kCmdSpool[] = "/mng/tech_support/.tech_cmd.txt";
constexpr char kCmdLock[] = "/mng/tech_support/.tech_cmd.lock";
constexpr char kDumpSpool[] = "/mng/tech_support/.tech_dump.txt";
constexpr char kDumpLock[] = "/mng/tech_support/.tech_dump.lock";
constexpr std::size_t kMaxSource = 64u << 20;  // a store or spool larger than this is cut

int hex_value(char c) {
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

// Opens a working file for reading without following a link or hanging on
// a FIFO; only a regular file is accepted. ENOENT stays in errno.
Fd open_working(const std::string &path, int flags) {
    Fd fd(open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    struct stat st {};
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

bool read_text(int fd, std::string *out) {
    char buf[65536];
    while (out->size() < kMaxSource) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// Takes the whole-file write lock that spool writers take, retrying a busy
// lock every 10 ms for at most wait_ms. A lock file we cannot open or lock
// leaves the spool out.
Fd lock_spool(const char *lock_name, int wait_ms) {
    Fd fd = open_working(working_path(lock_name), O_RDWR | O_CREAT);
    if (!fd.valid()) {
        return fd;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int64_t deadline = now_ms() + wait_ms;
    while (fcntl(fd.get(), F_SETLK, &lock) != 0) {
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || now_ms() >= deadline) {
            fd.reset();
            return fd;
        }
        usleep(10000);
    }
    return fd;
}

struct Collector {
    Registrations regs;
    std::unordered_set<std::string> seen_cmd;
    std::unordered_set<std::string> seen_dump;

    void add(bool is_command, std::string value) {
        auto &seen = is_command ? seen_cmd : seen_dump;
        auto &list = is_command ? regs.commands : regs.dump_files;
        if (!value.empty() && seen.insert(value).second) {
            list.push_back(std::move(value));
        }
    }
};

void read_store(Collector *c) {
    const std::string path = working_path(kStoreName);
    Fd fd = open_working(path, O_RDONLY);
    std::string text;
    if (!fd.valid() || !read_text(fd.get(), &text)) {
        if (errno != ENOENT) {
            c->regs.problems.push_back("cannot read " + path + ": " + std::strerror(errno));
        }
        return;
    }
    for (const std::string &line : split_lines(text)) {
        bool is_command = false;
        std::string value;
        if (decode_store_line(line, &is_command, &value)) {
            c->add(is_command, std::move(value));
        }
    }
}

void read_spool(Collector *c, const char *lock_name, const char *spool_name, bool is_command,
                int wait_ms) {
    const std::string path = working_path(spool_name);
    Fd lock = lock_spool(lock_name, wait_ms);
    if (!lock.valid()) {
        c->regs.problems.push_back("cannot lock " + working_path(lock_name) + ": " +
                                   std::strerror(errno) + "; " + path + " left out");
        return;
    }
    Fd fd = open_working(path, O_RDONLY);
    std::string text;
    if (!fd.valid() || !read_text(fd.get(), &text)) {
        if (errno != ENOENT) {
            c->regs.problems.push_back("cannot read " + path + ": " + std::strerror(errno));
        }
        return;
    }
    for (std::string &entry : split_lines(text)) {
        if (!entry.empty() && entry.back() == '\r') {
            entry.pop_back();
        }
        c->add(is_command, std::move(entry));
    }
}

}  // namespace

std::string working_path(const char *name) {
    char buf[512] = {};
    tech_cli_make_tmp_file(name, buf, sizeof buf);
    return buf;
}

bool decode_store_line(const std::string &line, bool *is_command, std::string *value) {
    std::size_t pos = 0;
    if (line.rfind("cmd ", 0) == 0) {
        *is_command = true;
        pos = 4;
    } else if (line.rfind("dump ", 0) == 0) {
        *is_command = false;
        pos = 5;
    } else {
        return false;
    }
    value->clear();
    for (; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c != '\\' || pos + 1 >= line.size()) {
            *value += c;
            continue;
        }
        const char e = line[++pos];
        if (e == 'n') {
            *value += '\n';
        } else if (e == 'r') {
            *value += '\r';
        } else if (e == 'x' && pos + 2 < line.size() && hex_value(line[pos + 1]) >= 0 &&
                   hex_value(line[pos + 2]) >= 0) {
            *value += static_cast<char>(hex_value(line[pos + 1]) * 16 + hex_value(line[pos + 2]));
            pos += 2;
        } else {
            *value += e;
        }
    }
    return true;
}

Registrations read_registrations(int lock_wait_ms) {
    Collector c;
    read_store(&c);
    read_spool(&c, kCmdLock, kCmdSpool, true, lock_wait_ms);
    read_spool(&c, kDumpLock, kDumpSpool, false, lock_wait_ms);
    return std::move(c.regs);
}

}  // namespace tech_bundle

// Working paths below the temporary root. A path is formed anew at every
// call, since TMPDIR may change while the process runs; only the root a
// secure-execution process was started with is read once.
#include "runtime/working_path.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "export.h"
#include "runtime/unique_fd.h"

namespace tech_cli {
namespace {

// TMPDIR as set, even when empty; "/tmp" when unset, and in a set-user-ID
// or set-group-ID program (started with differing real and effective ids),
// whose environment comes from a less privileged caller. A daemon that
// merely has file capabilities keeps its TMPDIR, so it spools where its
// collector drains; secure_getenv would send it to "/tmp" as well. The ids
// are those the kernel passed at exec, read from the auxiliary vector: no
// system call, and a daemon that switches its effective id for a while
// keeps its files where they were.
bool started_set_id() {
    return ::getauxval(AT_UID) != ::getauxval(AT_EUID) ||
           ::getauxval(AT_GID) != ::getauxval(AT_EGID);
}

// TMPDIR as the process was started with, for a process in secure-execution
// mode that is not set-id (file capabilities): the C library removed the
// variable from its environment before main, but the kernel's copy of the
// original environment block is still in the process's memory, and
// /proc/self/stat (fields 50 and 51) says where, also to a process that is
// not dumpable. Read once; a value longer than a path buffer is kept cut at
// kPathSize characters, so that the length checks refuse it.
struct StartRoot {
    char text[kPathSize + 1];
    std::size_t size;
    bool found;
};
constinit StartRoot g_start_root{};
constinit pthread_once_t g_start_root_once = PTHREAD_ONCE_INIT;

// Field `n` (1-based) of /proc/self/stat as a number; 0 when absent.
unsigned long stat_field(std::string_view stat, int n) {
    const std::size_t close = stat.rfind(')');  // the name may hold spaces and ')'
    if (close == std::string_view::npos) {
        return 0;
    }
    std::string_view rest = stat;
    rest.remove_prefix(close + 1);
    for (int field = 2; !rest.empty(); ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field + 1 == n) {
            unsigned long value = 0;
            for (const char c : std::string_view(rest.data(), end)) {
                if (c < '0' || c > '9') {
                    return 0;
                }
                value = value * 10 + static_cast<unsigned long>(c - '0');
            }
            return value;
        }
        rest.remove_prefix(end);
    }
    return 0;
}

void read_start_root() {
    constexpr int kEnvStartField = 50;
    constexpr int kEnvEndField = 51;
    char stat[1024] = {};
    {
        UniqueFd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            return;
        }
        const ssize_t got = ::read(fd.get(), stat, sizeof stat - 1);
        if (got <= 0) {
            return;
        }
    }
    const auto *begin = reinterpret_cast<const char *>(stat_field(stat, kEnvStartField));
    const auto *end = reinterpret_cast<const char *>(stat_field(stat, kEnvEndField));
    if (begin == nullptr || end <= begin) {
        return;
    }
    constexpr std::string_view kName = "TMPDIR=";
    std::string_view block(begin, static_cast<std::size_t>(end - begin));
    while (!block.empty()) {
        const std::size_t len = std::min(block.find('\0'), block.size());
        const std::string_view entry(block.data(), len);
        if (entry.size() >= kName.size() && std::memcmp(entry.data(), kName.data(), kName.size()) ==
                                                0) {  // the first one, as getenv finds
            std::string_view value = entry;
            value.remove_prefix(kName.size());
            g_start_root.size = std::min(value.size(), kPathSize);
            std::memcpy(g_start_root.text, value.data(), g_start_root.size);
            g_start_root.found = true;
            return;
        }
        block.remove_prefix(std::min(len + 1, block.size()));
    }
}

std::string_view temporary_root() {
    constexpr std::string_view kDefaultRoot = "/tmp";
    if (started_set_id()) {
        return kDefaultRoot;
    }
    if (const char *root = std::getenv("TMPDIR"); root != nullptr) {
        return root;
    }
    if (::getauxval(AT_SECURE) != 0) {
        ::pthread_once(&g_start_root_once, read_start_root);
        if (g_start_root.found) {
            return {g_start_root.text, g_start_root.size};
        }
    }
    return kDefaultRoot;
}

// Joins root and tail into a cleared kPathSize buffer; the caller has
// checked that both fit.
void join(char (&buf)[kPathSize], std::string_view root, std::string_view tail) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, root.data(), root.size());
    std::memcpy(buf + root.size(), tail.data(), tail.size());
}

// Creates root + dir when it is missing. A directory made by someone else
// between the test and the creation counts as success.
bool ensure_dir(std::string_view root, std::string_view dir) {
    char buf[kPathSize];
    join(buf, root, dir);
    if (::access(buf, F_OK) == 0) {
        return true;
    }
    return ::mkdir(buf, kDirMode) == 0 || errno == EEXIST;
}

}  // namespace

void make_tmp_file(const char *name, char *out, int32_t size) {
    if (name == nullptr || out == nullptr || size <= 0) {
        errno = EINVAL;
        return;
    }
    const std::string_view root = temporary_root();
    const std::string_view file(name);
    // Refuse a root that does not fit before anything is touched.
    if (root.size() + std::strlen(kWorkDir) > kPathSize - 1 ||
        root.size() + file.size() > static_cast<std::size_t>(size) - 1) {
        errno = ENAMETOOLONG;
        return;
    }
    const int saved = errno;
    if (!ensure_dir(root, kMngDir) || !ensure_dir(root, kWorkDir)) {
        return;
    }
    std::memset(out, 0, static_cast<std::size_t>(size));
    std::memcpy(out, root.data(), root.size());
    std::memcpy(out + root.size(), file.data(), file.size());
    errno = saved;
}

PathBuffer working_path(const char *name) {
    PathBuffer path{};
    make_tmp_file(name, path.data(), static_cast<int32_t>(path.size()));
    return path;
}

}  // namespace tech_cli

TECH_CLI_API void tech_cli_make_tmp_file(const char *name, char *out, int32_t size) {
    tech_cli::make_tmp_file(name, out, size);
}

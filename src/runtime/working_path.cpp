// Working paths below the temporary root. A path is formed anew at every
// call, since TMPDIR may change while the process runs.
#include "runtime/working_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/export.h"
#include "runtime/temporary_root.h"

namespace tech_cli {
namespace {

// Joins root and tail into a cleared kPathSize buffer; the caller has
// checked that both fit.
void join(char (&buf)[kPathSize], std::string_view root, std::string_view tail) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, root.data(), root.size());
    std::memcpy(buf + root.size(), tail.data(), tail.size());
}

// Creates root + dir when it is missing. The existence test does not
// follow a symbolic link at the name: whoever made `mng` first could
// otherwise point the working directory anywhere, and every file of the
// library would be created and appended there. Such a link fails the test
// (ELOOP) like a directory that cannot be made; the root itself is still
// followed. lstat costs what the plain existence test cost. Anything else
// found there passes, as before: a file at `mng` then fails the creation
// of the directory below it.
bool ensure_dir(std::string_view root, std::string_view dir) {
    char buf[kPathSize];
    join(buf, root, dir);
    struct stat st;
    const auto no_link = [&st] {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return false;
        }
        return true;
    };
    if (::lstat(buf, &st) == 0) {
        return no_link();
    }
    if (::mkdir(buf, kDirMode) == 0) {
        return true;
    }
    // Made by someone else between the test and the creation: that counts
    // as success unless it is a link (mkdir does not follow one either).
    return errno == EEXIST && ::lstat(buf, &st) == 0 && no_link();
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

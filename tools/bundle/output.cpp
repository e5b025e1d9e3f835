#include "output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tech_bundle {

namespace {

std::string sys_error(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// An unnamed file in dir, gone when closed; a named one unlinked at once
// where the file system has no O_TMPFILE.
Fd scratch_in(const std::string &dir) {
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::string name = dir + "/.tech-bundle-scratch-XXXXXX";
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) {
        unlink(name.c_str());
    }
    return fd;
}

bool sync_dir(const std::string &dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.valid() && fsync(d.get()) == 0;
}

}  // namespace

Output::~Output() {
    if (!committed_) {
        discard();
    }
}

bool Output::open(const std::string &dir, const std::string &top, const char *suffix,
                  std::string *error) {
    dir_ = dir;
    base_ = top + suffix;
    final_ = dir + "/" + base_;
    const std::string partial = final_ + ".partial";
    struct stat st {};
    if (lstat(final_.c_str(), &st) == 0) {
        errno = EEXIST;
        *error = sys_error(final_);
        return false;
    }
    // partial_ names the file only once it is ours: discard() removes it.
    partial_fd_.reset(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!partial_fd_.valid()) {
        *error = sys_error("cannot create " + partial);
        return false;
    }
    partial_ = partial;
    fchmod(partial_fd_.get(), 0600);  // whatever the umask
    scratch_ = scratch_in(dir);
    if (!scratch_.valid()) {
        *error = sys_error("cannot create a scratch file in " + dir);
        return false;
    }
    return true;
}

void Output::discard() {
    if (!partial_.empty()) {
        unlink(partial_.c_str());
        partial_.clear();
    }
}

bool Output::commit(const std::string &archive_sha, std::string *error) {
    if (fsync(partial_fd_.get()) != 0 || close(partial_fd_.release()) != 0) {
        *error = sys_error("cannot write " + partial_);
        return false;
    }
    if (renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
        *error = sys_error("cannot rename " + partial_ + " to " + final_);
        return false;
    }
    partial_.clear();
    committed_ = true;
    // The checksum file goes the same road: written whole, then renamed.
    const std::string sums = final_ + ".sha256";
    const std::string tmp = sums + ".partial";
    const std::string line = archive_sha + "  " + base_ + "\n";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() || !write_all(fd.get(), line.data(), line.size()) || fsync(fd.get()) != 0 ||
        rename(tmp.c_str(), sums.c_str()) != 0) {
        *error = sys_error("cannot write " + sums);
        unlink(tmp.c_str());
        sync_dir(dir_);
        return false;
    }
    sync_dir(dir_);
    return true;
}

bool Output::keep(const std::string &data, uint64_t *offset, std::string *error) {
    *offset = scratch_size_;
    if (!write_all(scratch_.get(), data.data(), data.size())) {
        *error = sys_error("cannot keep a command's output in " + dir_);
        return false;
    }
    scratch_size_ += data.size();
    return true;
}

bool Output::copy_kept(ArchiveWriter *w, uint64_t offset, uint64_t len) {
    std::vector<char> buf(256 * 1024);
    while (len > 0) {
        const std::size_t want = len < buf.size() ? static_cast<std::size_t>(len) : buf.size();
        const ssize_t n = pread(scratch_.get(), buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || !w->write(buf.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        offset += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace tech_bundle

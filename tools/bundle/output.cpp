#include "output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tech_bundle {

namespace {

// Names tried before the folder counts as unusable: each suffix is new, so
// more than one or two are taken only when someone fills the folder on
// purpose.
constexpr int kNameAttempts = 16;
constexpr std::size_t kSuffixBytes = 3;  // six hex digits

std::string random_suffix() {
    unsigned char bytes[kSuffixBytes] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No entropy source: the pid and the clock still differ per run.
            const auto mix =
                static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(now_ms());
            for (std::size_t i = 0; i < sizeof bytes; ++i) {
                bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
            }
            break;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (const unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

bool taken(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string sys_error(const std::string &what) {
    return what + ": " + std::strerror(errno);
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

bool Output::open(const std::string &dir, const std::string &stem, const std::string &tail,
                  const char *suffix, std::string *error) {
    dir_ = dir;
    stem_ = stem;
    tail_ = tail;
    suffix_ = suffix;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        top_ = stem + "-" + random_suffix() + tail;
        base_ = top_ + suffix_;
        final_ = dir + "/" + base_;
        const std::string partial = final_ + ".partial";
        if (taken(final_) || taken(final_ + ".sha256") || taken(final_ + ".sha256.partial")) {
            errno = EEXIST;
            continue;
        }
        partial_fd_.reset(
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (partial_fd_.valid()) {
            // partial_ names the file only once it is ours: discard() removes it.
            partial_ = partial;
            break;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    if (!partial_fd_.valid()) {
        *error = sys_error("cannot create " + final_ + ".partial");
        return false;
    }
    fchmod(partial_fd_.get(), 0600);  // whatever the umask
    scratch_ = unnamed_file(dir, "scratch");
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
    // A name taken since the start (someone who saw the partial), of the
    // archive or of its checksum, costs a new suffix, not the run; the top
    // folder inside keeps its name.
    int rc = -1;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (taken(final_ + ".sha256")) {
            errno = EEXIST;
        } else if ((rc = renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, final_.c_str(),
                                   RENAME_NOREPLACE)) == 0 ||
                   errno != EEXIST) {
            break;
        }
        base_ = stem_ + "-" + random_suffix() + tail_ + suffix_;
        final_ = dir_ + "/" + base_;
    }
    if (rc != 0) {
        *error = sys_error("cannot rename " + partial_ + " to " + final_);
        return false;
    }
    partial_.clear();
    committed_ = true;
    const bool ok = write_sums(archive_sha + "  " + base_ + "\n", error);
    sync_dir(dir_);
    return ok;
}

// The checksum file goes the same road: written whole under a name of its
// own, created exclusively, then renamed without replacing anything.
bool Output::write_sums(const std::string &line, std::string *error) {
    const std::string sums = final_ + ".sha256";
    std::string tmp = sums + ".partial";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno == EEXIST) {
        tmp = dir_ + "/." + base_ + ".sha256.XXXXXX";
        fd.reset(mkostemp(tmp.data(), O_CLOEXEC));
    }
    if (!fd.valid()) {
        *error = sys_error("cannot write " + sums);
        return false;
    }
    if (!write_all(fd.get(), line.data(), line.size()) || fsync(fd.get()) != 0 ||
        renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, sums.c_str(), RENAME_NOREPLACE) != 0) {
        *error = sys_error("cannot write " + sums);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Written at the kept size, not at the file's offset: a write cut short
// by a full folder is cut off again, and the next one starts where the
// kept bytes end.
bool Output::keep(std::string_view data, uint64_t *offset, std::string *error) {
    *offset = scratch_size_;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pwrite(scratch_.get(), data.data() + done, data.size() - done,
                                 static_cast<off_t>(scratch_size_ + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            errno = err;
            *error = sys_error("cannot keep a command's output in " + dir_);
            if (ftruncate(scratch_.get(), static_cast<off_t>(scratch_size_)) != 0) {
                // The bytes past the kept size are never read.
            }
            errno = err;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    scratch_size_ += data.size();
    return true;
}

int Output::kept_byte(uint64_t offset) const {
    unsigned char c = 0;
    ssize_t n = 0;
    do {
        n = pread(scratch_.get(), &c, 1, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n == 1 && offset < scratch_size_ ? c : -1;
}

uint64_t Output::free_bytes() const {
    struct statvfs fs {};
    if (fstatvfs(partial_fd_.get(), &fs) != 0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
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

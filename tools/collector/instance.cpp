#include "instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/file_lock.h"
#include "runtime/working_file.h"
#include "working_file.h"

namespace tech_collector {

namespace {

constexpr mode_t kPidFileMode = 0644;  // read by service managers and scripts

// Opens path read-write (creating it with mode) as every working file is
// opened: a planted name (a link, FIFO, device or second name) would make
// the collector lock or write a file elsewhere.
tech_cli::UniqueFd open_own_file(const std::string &path, mode_t mode, std::string *why) {
    tech_cli::WorkingFileRefusal refusal{};
    tech_cli::UniqueFd fd(
        tech_cli::open_working_file(path.c_str(), O_RDWR | O_CREAT, nullptr, &refusal, mode));
    if (!fd.valid()) {
        *why = refusal.data();
    }
    return fd;
}

// An exclusive lock on the whole file, without waiting. On a busy lock
// *holder is the holder's pid as F_GETLK reports it (0 when unknown).
bool lock_whole(int fd, pid_t *holder) {
    const tech_cli::Deadline no_wait(0);
    if (tech_cli::lock_whole_file(fd, no_wait) == tech_cli::LockWait::kTaken) {
        return true;
    }
    const int err = errno;
    *holder = 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        *holder = probe.l_pid;
    }
    errno = err;
    return false;
}

}  // namespace

bool working_chain_ok(const std::string &root, std::string *why) {
    const uid_t self = ::geteuid();
    for (const char *dir : {"/mng", "/mng/tech_support"}) {
        const std::string path = root + dir;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return true;  // created by the library below what was checked
            }
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = path + " is " + tech_cli::file_kind(st.st_mode) + ", not a directory";
            return false;
        }
        if (st.st_uid != self && st.st_uid != 0) {
            *why = path + " is owned by uid " + std::to_string(st.st_uid) +
                   ", neither this user nor root";
            return false;
        }
    }
    return true;
}

InstanceLock::Result InstanceLock::acquire(const std::string &path, pid_t *holder,
                                           std::string *why) {
    tech_cli::UniqueFd fd = open_own_file(path, tech_cli::kWorkingFileMode, why);
    if (!fd.valid()) {
        return Result::kRefused;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid != ::geteuid()) {
        // Another user's file could be held open, and locked, by that user.
        *why = "it is owned by uid " + std::to_string(st.st_uid);
        return Result::kRefused;
    }
    if (!lock_whole(fd.get(), holder)) {
        if (errno == EAGAIN || errno == EACCES) {
            return Result::kBusy;
        }
        *why = std::strerror(errno);
        return Result::kRefused;
    }
    fd_ = std::move(fd);
    return Result::kHeld;
}

bool socket_answers(const std::string &path, pid_t *peer) {
    *peer = 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The listener binds the first 107 characters of a longer name.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const tech_cli::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return false;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // A listener whose queue is full does not take the connection now,
        // but it is alive.
        return errno == EAGAIN;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        *peer = cred.pid;
    }
    return true;
}

bool PidFile::open(const std::string &path, std::string *why) {
    tech_cli::UniqueFd fd = open_own_file(path, kPidFileMode, why);
    if (!fd.valid()) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid != ::geteuid()) {
        // Its owner could rewrite the pid that a service manager or script
        // then signals, or hold the lock to keep the collector from starting.
        *why = "it is owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    pid_t holder = 0;
    if (!lock_whole(fd.get(), &holder)) {
        *why = errno == EAGAIN || errno == EACCES ? "it is locked by pid " + std::to_string(holder)
                                                  : std::string(std::strerror(errno));
        return false;
    }
    fd_ = std::move(fd);
    path_ = path;
    return true;
}

PidFile::~PidFile() {
    struct stat own {};
    struct stat named {};
    if (fd_.valid() && ::fstat(fd_.get(), &own) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
        ::unlink(path_.c_str());
    }
}

bool PidFile::write_pid() {
    const std::string text = std::to_string(::getpid()) + "\n";
    return ::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0 &&
           write_all(fd_.get(), text);
}

}  // namespace tech_collector

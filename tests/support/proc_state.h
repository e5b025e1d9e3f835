// What another thread or process is doing, read from /proc: whether it is
// blocked in a given system call, whether it holds a file open. These are
// the observable points at which a test knows that a waiter waits, instead
// of sleeping and hoping.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "process.h"

namespace tech_cli_test {

// The calling thread's kernel id, to hand to another thread.
inline pid_t own_tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True when task tid of process pid sits in system call nr (SYS_futex, for
// a thread waiting for a mutex or a lock), as /proc/<pid>/task/<tid>/syscall
// shows it: its first field is the call's number while the task is
// blocked in it, "running" otherwise. Where that file cannot be read (a
// kernel or sandbox without it), a task asleep ('S' in its stat) counts.
// With nr -1, any system call will do: the task is asleep waiting for
// something (a peer process that only waits for the other side to block).
inline bool blocked_in(pid_t pid, pid_t tid, long nr) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream calls(task + "/syscall");
    std::string first;
    if (calls >> first) {
        if (nr < 0) {
            return first != "running" && first.find_first_not_of("0123456789") == std::string::npos;
        }
        return first == std::to_string(nr);
    }
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');  // the name may hold spaces
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// The process's main thread asleep in any system call.
inline bool wait_asleep(pid_t pid, int limit_ms = 20000) {
    return wait_until([&] { return blocked_in(pid, pid, -1); }, limit_ms);
}

// Waits (bounded) until the task is blocked in nr.
inline bool wait_blocked_in(pid_t pid, pid_t tid, long nr, int limit_ms = 20000) {
    return wait_until([&] { return blocked_in(pid, tid, nr); }, limit_ms);
}

// True when process pid has a descriptor open on the file at path (the
// same inode, whatever name the descriptor was opened by).
inline bool holds_open(pid_t pid, const std::string &path) {
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0) {
        return false;
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *e = ::readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace tech_cli_test

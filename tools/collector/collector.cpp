// tech-collector: the reference collector of tech-support registrations.
//
// Listens at the working path of the collector's socket with the library's
// own listening primitive and serves any number of clients at once
// (server.h). Registrations are kept deduplicated, in arrival order, in the
// store file "<working directory>/.tech_collected.txt", one line each
// (store.h, format/store_line.h). Lines already in the store when the
// collector starts count as stored. The two spool files that the library
// writes while no collector listens are drained into the store at start-up
// and on SIGUSR1, under the same lock-file locks that the writers take
// (spool_drain.h); the collector is the only one that ever empties a spool.
// It runs in the foreground, as a service manager expects. One collector
// serves a working directory: it holds the directory's lock file for its
// whole life and never replaces a socket that answers (instance.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "activation.h"
#include "format/working_path.h"
#include "instance.h"
#include "options.h"
#include "runtime/temporary_root.h"
#include "runtime/unique_fd.h"
#include "runtime/working_names.h"
#include "server.h"
#include "spool_drain.h"
#include "store.h"
#include "tech_cli.h"
#include "working_file.h"

namespace {

using tech_collector::note;

// A stop request waits, blocked, for the service loop; a busy spool lock
// asks for it between its retries.
bool stop_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// The name the socket is bound to: the working path, or its first 107
// characters when it is longer than an address holds. Remembered with its
// inode so that at the stop only our own socket is removed, never a file
// or another listener's socket that has since taken the name.
struct BoundName {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

BoundName bound_name(int listen_fd) {
    BoundName name;
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        len <= offsetof(sockaddr_un, sun_path)) {
        return name;
    }
    const std::size_t max = len - offsetof(sockaddr_un, sun_path);
    name.path.assign(addr.sun_path, strnlen(addr.sun_path, max));
    struct stat st {};
    if (lstat(name.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        name.dev = st.st_dev;
        name.ino = st.st_ino;
    } else {
        name.path.clear();
    }
    return name;
}

void remove_bound(const BoundName &name) {
    struct stat st {};
    if (!name.path.empty() && lstat(name.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == name.dev && st.st_ino == name.ino) {
        unlink(name.path.c_str());
    }
}

// Signals are taken from a descriptor in the poll loop, never handled
// asynchronously.
tech_cli::UniqueFd signal_descriptor() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    return tech_cli::UniqueFd(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
}

// Soft descriptor limit up to the hard one: every client takes one, and a
// collector out of descriptors leaves registrations waiting in the queue.
void raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            note("cannot raise the descriptor limit to %llu: %s",
                 static_cast<unsigned long long>(rl.rlim_max), std::strerror(errno));
        }
    }
}

std::string pid_text(pid_t pid) {
    return pid > 0 ? "pid " + std::to_string(pid) : "pid unknown";
}

// The working directory's one collector: true once this process holds the
// lock and nothing answers at the socket name. Otherwise says who is there
// (and, for --once, how to make that one drain) and leaves it untouched.
bool sole_collector(tech_collector::InstanceLock &lock, const std::string &listen_path, bool once,
                    bool socket_passed) {
    const std::string lock_path = tech_cli::format::working_path(tech_collector::kInstanceLockName);
    pid_t holder = 0;
    std::string why;
    switch (lock.acquire(lock_path, &holder, &why)) {
        case tech_collector::InstanceLock::Result::kHeld:
            break;
        case tech_collector::InstanceLock::Result::kRefused:
            note("cannot use the lock file %s: %s", lock_path.c_str(), why.c_str());
            return false;
        case tech_collector::InstanceLock::Result::kBusy:
            if (once) {
                note(
                    "a collector (%s) holds %s; --once does not write the store beside it: "
                    "send that collector SIGUSR1 to drain the spools",
                    pid_text(holder).c_str(), lock_path.c_str());
            } else {
                note("a collector (%s) already holds %s; not started", pid_text(holder).c_str(),
                     lock_path.c_str());
            }
            return false;
    }
    // A listener that does not take the lock (an older collector, another
    // program) is left alone too: removing its socket would make it deaf.
    // A socket passed by the service manager answers at the name itself.
    pid_t peer = 0;
    if (!socket_passed && tech_collector::socket_answers(listen_path, &peer)) {
        note("a collector (%s) answers at %s; %s", pid_text(peer).c_str(), listen_path.c_str(),
             once ? "--once does not write the store beside it: send that collector SIGUSR1 to "
                    "drain the spools"
                  : "its socket is left alone; not started");
        return false;
    }
    return true;
}

int serve(const tech_collector::Options &options, tech_collector::Store &store,
          const std::string &listen_path, tech_cli::UniqueFd passed) {
    tech_collector::PidFile pidfile;
    if (std::string why; !options.pidfile.empty() && !pidfile.open(options.pidfile, &why)) {
        note("cannot use the pid file %s: %s", options.pidfile.c_str(), why.c_str());
        return 1;
    }
    const tech_cli::UniqueFd signal_fd = signal_descriptor();
    if (!signal_fd.valid()) {
        note("signalfd: %s", std::strerror(errno));
        return 1;
    }
    // Nothing answered at the name (checked under the lock), so whatever
    // socket is there is stale and the listener may replace it. A passed
    // socket and its name belong to the service manager, which keeps them
    // across the collector's restarts: its name is never removed.
    const bool own_socket = !passed.valid();
    const tech_cli::UniqueFd listen_fd(own_socket ? tech_cli_sock_listen(listen_path.c_str())
                                                  : passed.release());
    if (!listen_fd.valid()) {
        note("cannot listen at %s: %s", listen_path.c_str(), std::strerror(errno));
        return 1;
    }
    tech_cli_sock_nbk(listen_fd.get());
    const BoundName bound = own_socket ? bound_name(listen_fd.get()) : BoundName{};
    // Drained once the socket listens: from then on writers connect
    // instead of spooling. One refused just before may still be taking its
    // lock; its entry waits for the next drain (SIGUSR1).
    tech_collector::drain_spools(store, stop_pending);
    if (!options.pidfile.empty() && !pidfile.write_pid()) {
        note("cannot write %s: %s", options.pidfile.c_str(), std::strerror(errno));
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    tech_collector::notify_ready();

    tech_collector::Server server(options, store, stop_pending);
    if (!own_socket) {
        server.leave_listen_queue();
    }
    // At the stop the name goes first, so that registrations from then on
    // spool instead of queueing where nobody reads them.
    server.on_stop([&bound] {
        tech_collector::notify_stopping();
        remove_bound(bound);
    });
    const int result = server.run(listen_fd.get(), signal_fd.get());
    store.report_refused();
    // The socket file would otherwise outlive the listener.
    remove_bound(bound);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    tech_collector::Options options;
    bool exit_now = false;
    const int status = tech_collector::parse_options(argc, argv, &options, &exit_now);
    if (exit_now) {
        return status;
    }
    // Nothing is ever written to a client; a write past a file-size limit
    // fails with EFBIG instead of killing the collector.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    raise_descriptor_limit();
    // Checked before anything is created or read there, and again once the
    // library has created what was missing.
    const std::string root(tech_cli::temporary_root());
    std::string why;
    if (!tech_collector::working_chain_ok(root, &why)) {
        note("refusing the working directory: %s", why.c_str());
        return 1;
    }
    const std::string listen_path = tech_cli::format::working_path(tech_cli::kListenName);
    if (listen_path.empty()) {
        note("the working directory cannot be created");
        return 1;
    }
    if (!tech_collector::working_chain_ok(root, &why)) {
        note("refusing the working directory: %s", why.c_str());
        return 1;
    }
    tech_cli::UniqueFd passed;
    if (tech_collector::take_passed_socket(listen_path, &passed, &why) ==
        tech_collector::Passed::kRefused) {
        note("refusing the socket passed by the service manager: %s", why.c_str());
        return 1;
    }
    tech_collector::InstanceLock lock;
    if (!sole_collector(lock, listen_path, options.once, passed.valid())) {
        return 1;
    }
    tech_collector::Store store;
    store.set_limits({static_cast<std::size_t>(options.max_store_entries),
                      static_cast<std::size_t>(options.max_store_bytes)});
    if (!store.open_at(tech_cli::format::working_path(tech_cli::kStoreName))) {
        return 1;
    }
    if (options.once) {
        return tech_collector::drain_spools(store, nullptr) ? 0 : 1;
    }
    return serve(options, store, listen_path, std::move(passed));
}

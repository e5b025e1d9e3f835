// The collector's stop: what has arrived whole is stored, the listen
// queue and the clients' buffers are emptied within a bound, and whatever
// is lost with the process is named on stderr.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "record_decoder.h"
#include "server.h"
#include "tech_cli.h"
#include "working_file.h"

namespace tech_collector {

namespace {

// At the stop, connections still queued and bytes still arriving are
// waited for this long at most.
constexpr long long kStopDrainMs = 500;

}  // namespace

// Whatever has arrived whole is stored before the connections close; what
// the store cannot take, and what was still unread, is named on stderr,
// since it is lost with the process.
int Server::finish() {
    if (on_stop_) {
        on_stop_();
    }
    if (!options_.stop_reading) {
        drain_at_stop();
        name_unread();
    }
    clients_.clear();
    if (store_.flush()) {
        return 0;
    }
    note("%zu registrations could not be stored:", store_.queued());
    for (const std::string &line : store_.queued_lines()) {
        note("unstored: %s", line.c_str());
    }
    return 1;
}

// Registrations that returned 0 to their daemons may still sit in the
// listen queue (the client table was full, or descriptors ran out) or in
// the buffers of accepted clients. They are taken now, beyond the client
// cap, until nothing more waits or kStopDrainMs has passed. New ones can
// no longer arrive: the name is gone (on_stop), and every socket is shut
// for reading first. A daemon that connected before the name went, or
// sends on its cached connection now, then gets ECONNREFUSED or EPIPE
// before any byte of its record is taken, so it reconnects or spools;
// without the shutdown the kernel would take such a record into a buffer
// that the close below throws away, after the daemon was told it went.
void Server::drain_at_stop() {
    const long long deadline = now_ms() + kStopDrainMs;
    if (!leave_queue_) {
        shutdown(listen_fd_, SHUT_RD);
    }
    for (const Client &c : clients_) {
        shutdown(c.fd.get(), SHUT_RD);
    }
    for (;;) {
        accept_at_stop();
        const long long now = now_ms();
        std::vector<std::size_t> dropped;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            if (!clients_[i].ended && !serve(clients_[i], POLLIN, now, true)) {
                dropped.push_back(i);
            }
        }
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
            drop_client(*it);
        }
        store_.flush();
        if (!unread_waits() || now >= deadline) {
            return;
        }
        // Until more bytes arrive, not past the deadline.
        std::vector<pollfd> fds;
        for (const Client &c : clients_) {
            if (!c.ended) {
                fds.push_back({c.fd.get(), POLLIN, 0});
            }
        }
        poll(fds.data(), fds.size(), static_cast<int>(deadline - now));
    }
}

// Accepts every connection in the listen queue, unless it cannot be
// emptied: out of descriptors with no idle client left to close
// (queue_left_errno_ then says why, for name_unread).
void Server::accept_at_stop() {
    if (queue_left_errno_ != 0 || leave_queue_) {
        return;
    }
    for (;;) {
        tech_cli::UniqueFd fd(tech_cli_sock_accept(listen_fd_));
        if (fd.valid()) {
            tech_cli_sock_nbk(fd.get());
            shutdown(fd.get(), SHUT_RD);  // what it holds is read, nothing more taken
            Client c;
            c.fd = std::move(fd);
            c.id = ++last_id_;
            clients_.push_back(std::move(c));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
            continue;
        }
        const int err = errno;
        if (!close_an_idle_client()) {
            queue_left_errno_ = err;
            return;
        }
    }
}

// Frees a descriptor for the queue: a client with nothing of a record
// held and nothing waiting to be read loses nothing by being closed (its
// daemon's next send fails and spools).
bool Server::close_an_idle_client() {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        int waiting = 0;
        if (clients_[i].pending.empty() && ioctl(clients_[i].fd.get(), FIONREAD, &waiting) == 0 &&
            waiting == 0) {
            drop_client(i);
            return true;
        }
    }
    return false;
}

// A client holds part of a record, or has bytes not yet read.
bool Server::unread_waits() const {
    for (const Client &c : clients_) {
        int waiting = 0;
        if (c.ended) {
            continue;
        }
        if (!c.pending.empty() || (ioctl(c.fd.get(), FIONREAD, &waiting) == 0 && waiting > 0)) {
            return true;
        }
    }
    return false;
}

void Server::name_unread() const {
    for (const Client &c : clients_) {
        int waiting = 0;
        if (ioctl(c.fd.get(), FIONREAD, &waiting) != 0) {
            waiting = 0;
        }
        if (c.pending.empty() && waiting == 0) {
            continue;
        }
        std::string what = "bytes of no whole header";
        RecordHeader header;
        const auto *bytes = reinterpret_cast<const uint8_t *>(c.pending.data());
        if (c.pending.size() >= kHeaderSize && decode_header(bytes, &header) == HeaderStatus::kOk) {
            const std::string value = c.pending.substr(kHeaderSize);
            what = tech_cli::format::encode_store_line(kind_of(header.type), value) + " (" +
                   std::to_string(value.size()) + " of " + std::to_string(header.length) +
                   " value bytes)";
        }
        note("client %lu: unread at the stop, not stored: %zu bytes held (%s), %d more not read",
             c.id, c.pending.size(), what.c_str(), waiting);
    }
    if (queue_left_errno_ != 0) {
        note(
            "connections left in the listen queue at the stop (accept: %s); their "
            "registrations are not stored",
            std::strerror(queue_left_errno_));
    }
}

}  // namespace tech_collector

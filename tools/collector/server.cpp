#include "server.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "record_decoder.h"
#include "tech_cli.h"
#include "working_file.h"

namespace tech_collector {

namespace {

// While accept fails for want of descriptors (or memory), the listening
// socket is left out of the poll: its pending connection would wake the
// loop at once, forever. Accepting is tried again when a client leaves or
// after this pause.
constexpr long long kAcceptPauseMs = 250;
// A store that could not be written is tried again this often.
constexpr long long kStoreRetryMs = 1000;
// While this many registrations wait for the store, clients are not read:
// their writers' sends then time out and report the failure, instead of the
// collector's memory growing without end.
constexpr std::size_t kMaxQueued = 10000;
// One wake-up reads at most this much from a client, so that a client
// that sends without pause does not starve the others.
constexpr std::size_t kReadChunk = 4096;
constexpr int kReadsPerWake = 16;
// At the stop, enough for a full socket buffer, but bounded so that a
// client that never pauses cannot hold the stop up.
constexpr int kReadsAtStop = 128;
// poll takes an int of milliseconds: a far deadline is cut to this, and
// the loop, woken early, only computes it again.
constexpr long long kLongestPollMs = 60000;

constexpr std::size_t kSignalSlot = 0;
constexpr std::size_t kListenSlot = 1;
constexpr std::size_t kFirstClientSlot = 2;

// Reads what the client has sent, up to the budget of reads. False on a
// receive error; *eof when the client closed.
bool read_available(int fd, std::string *out, int budget, bool *eof) {
    std::array<char, kReadChunk> buf;
    for (int reads = 0; reads < budget; ++reads) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            out->append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            *eof = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// Who connected, as the kernel recorded it at connect; unknown when it
// cannot say.
tech_cli::format::Sender peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return {};
    }
    return {true, cred.uid, cred.gid};
}

}  // namespace

bool Server::reading() const {
    return !options_.stop_reading && store_.queued() < kMaxQueued;
}

bool Server::accepting(long long now) const {
    return clients_.size() < static_cast<std::size_t>(options_.max_clients) &&
           now >= accept_paused_until_;
}

int Server::run(int listen_fd, int signal_fd) {
    listen_fd_ = listen_fd;
    signal_fd_ = signal_fd;
    while (!stopping_) {
        std::vector<pollfd> fds = poll_set(now_ms());
        if (poll(fds.data(), fds.size(), poll_timeout(now_ms())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            note("poll: %s", std::strerror(errno));
            return 1;
        }
        const long long now = now_ms();
        // Clients first, so that what arrived before a stop request is kept.
        serve_ready(fds, now);
        drop_stale_partials(now);
        if ((fds[kListenSlot].revents & POLLIN) != 0) {
            accept_clients(now);
        }
        if ((fds[kSignalSlot].revents & POLLIN) != 0) {
            handle_signals();
        }
        flush_store(now);
    }
    return finish();
}

std::vector<pollfd> Server::poll_set(long long now) const {
    std::vector<pollfd> fds;
    fds.push_back({signal_fd_, POLLIN, 0});
    // A negative descriptor is skipped by poll, so the slots stay fixed.
    fds.push_back({accepting(now) ? listen_fd_ : -1, POLLIN, 0});
    // A client that is not read is still watched for hang-up.
    const short events = reading() ? POLLIN | POLLRDHUP : 0;
    for (const Client &c : clients_) {
        fds.push_back({c.fd.get(), events, 0});
    }
    return fds;
}

// Until the next deadline: the end of an accept pause, a partial record's
// time-out, a store retry; -1 when there is none.
int Server::poll_timeout(long long now) const {
    long long next = -1;
    auto consider = [&next](long long at) { next = next < 0 ? at : std::min(next, at); };
    if (clients_.size() < static_cast<std::size_t>(options_.max_clients) &&
        accept_paused_until_ > now) {
        consider(accept_paused_until_);
    }
    if (reading()) {
        for (const Client &c : clients_) {
            if (c.partial_since >= 0) {
                consider(c.partial_since + options_.partial_timeout_ms + 1);
            }
        }
    }
    if (store_.queued() > 0) {
        consider(next_flush_);
    }
    return next < 0 ? -1 : static_cast<int>(std::clamp(next - now, 0LL, kLongestPollMs));
}

// In the order the clients were accepted, so that of two registrations
// waiting on different connections the older connection's is stored first.
void Server::serve_ready(const std::vector<pollfd> &fds, long long now) {
    std::vector<std::size_t> dropped;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        const short revents = fds[kFirstClientSlot + i].revents;
        if (revents != 0 && !serve(clients_[i], revents, now, false)) {
            dropped.push_back(i);
        }
    }
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        drop_client(*it);
    }
}

// Reads and stores every record of the client that has arrived whole.
// False when the client is to be dropped: it closed, failed, sent a
// malformed record, or reached its record limit.
bool Server::serve(Client &c, short revents, long long now, bool drain_all) {
    const bool hung_up = (revents & (POLLHUP | POLLERR)) != 0;
    if (options_.stop_reading) {
        return !hung_up && (revents & POLLRDHUP) == 0;
    }
    if (!reading() && !hung_up && !drain_all) {
        return true;
    }
    bool eof = false;
    if (!read_available(c.fd.get(), &c.pending, drain_all ? kReadsAtStop : kReadsPerWake, &eof)) {
        note("client %lu: %s, dropped", c.id, std::strerror(errno));
        return false;
    }
    if (!take_records(c, now)) {
        return false;
    }
    if (eof && !c.pending.empty()) {
        if (drain_all) {
            // Its socket is shut for reading at the stop, so the end may be
            // ours: what it holds is named with the rest left unread.
            c.ended = true;
            return true;
        }
        note("client %lu: closed in the middle of a record, dropped", c.id);
    }
    return !eof;
}

bool Server::take_records(Client &c, long long now) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(c.pending.data());
    StreamResult result = decode_stream(bytes, c.pending.size());
    for (const Record &record : result.records) {
        store_.add(kind_of(record.type), record.value, c.sender);
        if (options_.close_after > 0 && ++c.records >= options_.close_after) {
            note("client %lu: closed after %ld records", c.id, c.records);
            return false;
        }
    }
    if (result.status != HeaderStatus::kOk) {
        RecordHeader header;
        decode_header(bytes + result.consumed, &header);
        note("client %lu: malformed record (%s: type %u, length %u), dropped", c.id,
             header_status_text(result.status), header.type, header.length);
        return false;
    }
    c.pending.erase(0, result.consumed);
    if (c.pending.empty()) {
        c.partial_since = -1;
    } else if (result.consumed > 0 || c.partial_since < 0) {
        c.partial_since = now;
    }
    return true;
}

void Server::drop_stale_partials(long long now) {
    if (!reading()) {
        return;
    }
    for (std::size_t i = clients_.size(); i-- > 0;) {
        const Client &c = clients_[i];
        if (c.partial_since >= 0 && now - c.partial_since > options_.partial_timeout_ms) {
            note("client %lu: partial record held for more than %ld ms, dropped", c.id,
                 options_.partial_timeout_ms);
            drop_client(i);
        }
    }
}

// Closes the client; a descriptor is free again, so accepting resumes.
void Server::drop_client(std::size_t index) {
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    accept_paused_until_ = 0;
}

void Server::accept_clients(long long now) {
    while (accepting(now)) {
        tech_cli::UniqueFd fd(tech_cli_sock_accept(listen_fd_));
        if (!fd.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                end_accept_episode();
                return;
            }
            if (errno == EINTR) {
                return;
            }
            if (errno == ECONNABORTED || errno == EPROTO) {
                continue;  // that connection is gone; the next may be fine
            }
            pause_accepting(now, errno);
            return;
        }
        tech_cli_sock_nbk(fd.get());
        Client c;
        c.sender = peer_of(fd.get());
        c.fd = std::move(fd);
        c.id = ++last_id_;
        clients_.push_back(std::move(c));
    }
}

// One diagnostic per episode. Accept takes a descriptor before it looks at
// the queue, so it fails even with no client waiting while the table is
// full: the episode ends only once every waiting client has been taken
// with descriptors to spare.
void Server::end_accept_episode() {
    if (accept_failing_) {
        note("accepting clients again");
        accept_failing_ = false;
    }
}

void Server::pause_accepting(long long now, int err) {
    if (!accept_failing_) {
        note("accept: %s; not accepting until a client leaves or for %lld ms", std::strerror(err),
             kAcceptPauseMs);
        accept_failing_ = true;
    }
    accept_paused_until_ = now + kAcceptPauseMs;
}

void Server::handle_signals() {
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
            drain_spools(store_, stop_requested_);
        } else {
            stopping_ = true;
        }
    }
}

void Server::flush_store(long long now) {
    if (store_.queued() == 0 || now < next_flush_) {
        return;
    }
    next_flush_ = store_.flush() ? 0 : now + kStoreRetryMs;
}

}  // namespace tech_collector

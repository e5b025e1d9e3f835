// The collector's service loop: one poll over the signal descriptor, the
// listening socket and every client. Each client's bytes are gathered and
// cut into records by the record decoder; a malformed record drops that
// client alone, and a slow or stalled client never holds up the others.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "record_decoder.h"
#include "runtime/deadline.h"
#include "runtime/unique_fd.h"
#include "spool_drain.h"
#include "store.h"

namespace tech_collector {

// Milliseconds on the monotonic clock: the unit of every deadline of the
// loop.
inline long long now_ms() {
    return tech_cli::monotonic_ns() / tech_cli::kNsPerMs;
}

// The store's kind of a record type the decoder accepted.
inline tech_cli::format::Kind kind_of(uint16_t type) {
    return type == kTypeCmd ? tech_cli::format::Kind::kCommand : tech_cli::format::Kind::kDump;
}

class Server {
  public:
    Server(const Options &options, Store &store, StopCheck stop_requested)
        : options_(options), store_(store), stop_requested_(stop_requested) {}

    // Serves until SIGTERM or SIGINT arrives on signal_fd (SIGUSR1 drains
    // the spools). 0 on a clean stop; 1 when poll fails or registrations
    // could not be stored before the stop.
    int run(int listen_fd, int signal_fd);

    // Called once a stop is requested, before the last connections are
    // read: the collector removes its socket's name there.
    void on_stop(std::function<void()> hook) { on_stop_ = std::move(hook); }

    // The listening socket is the service manager's, shared with the
    // collectors after this one: at the stop it is neither shut nor
    // emptied, and what queues there is the next collector's.
    void leave_listen_queue() { leave_queue_ = true; }

  private:
    struct Client {
        tech_cli::UniqueFd fd;
        unsigned long id = 0;
        std::string pending;           // bytes of a record still arriving
        long long partial_since = -1;  // when that record began (ms), -1: none
        long records = 0;
        tech_cli::format::Sender sender;  // its peer's uid and gid, taken at accept
        bool ended = false;  // at the stop: nothing more can come, pending is all it holds
    };

    std::vector<pollfd> poll_set(long long now) const;
    int poll_timeout(long long now) const;
    void serve_ready(const std::vector<pollfd> &fds, long long now);
    bool serve(Client &c, short revents, long long now, bool drain_all);
    bool take_records(Client &c, long long now);
    void drop_stale_partials(long long now);
    void drop_client(std::size_t index);
    void accept_clients(long long now);
    void pause_accepting(long long now, int err);
    void end_accept_episode();
    void handle_signals();
    void flush_store(long long now);
    int finish();
    void drain_at_stop();
    void accept_at_stop();
    bool close_an_idle_client();
    bool unread_waits() const;
    void name_unread() const;

    bool reading() const;
    bool accepting(long long now) const;

    const Options &options_;
    Store &store_;
    StopCheck stop_requested_;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    bool stopping_ = false;
    bool leave_queue_ = false;
    unsigned long last_id_ = 0;
    std::vector<Client> clients_;
    bool accept_failing_ = false;  // an episode of failed accepts is going on
    long long accept_paused_until_ = 0;
    long long next_flush_ = 0;  // a failed flush is retried from then on
    std::function<void()> on_stop_;
    int queue_left_errno_ = 0;  // connections were left in the listen queue at the stop
};

}  // namespace tech_collector

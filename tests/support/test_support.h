// Shared test fixture: a fresh temporary root per test case, helpers to
// read the debug log back as messages without their time stamps, and small
// file and descriptor utilities. The process helpers (process.h) and the
// collector launcher (collector.h) come with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collector.h"
#include "golden.h"
#include "process.h"

namespace tech_cli_test {

class TmpdirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The temporary root of this test case ($TMPDIR while it runs).
    const std::string &root() const { return root_; }
    // The working directory below it.
    std::string workdir() const { return root_ + "/mng/tech_support"; }
    // The working path of a name such as "/mng/tech_support/.tech_cmd.txt".
    std::string path(const std::string &name) const { return root_ + name; }

    // Whole debug log, or "" when there is none.
    std::string log_text() const;
    // The log split into records, each without its 16-character time stamp.
    // A record ends at the line feed that precedes the next time stamp.
    std::vector<std::string> log_messages() const;
    // Removes the debug log.
    void clear_log() const;

  private:
    std::string root_;
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

// Splits a debug log into records, each without its 16-character time
// stamp. A record ends at the line feed that precedes the next time stamp,
// so a message that carries a line feed of its own stays whole.
std::vector<std::string> log_records(const std::string &text);

// Reads a whole file; "" when it does not exist.
std::string read_file(const std::string &path);
// Writes (replacing) a whole file.
void write_file(const std::string &path, const std::string &data);
// True when the text has the shape of a time stamp: "Mmm dd hh:mm:ss ".
bool is_time_stamp(const std::string &s);
// Directory of the build tree (for helper programs): $TECH_CLI_BINARY_DIR,
// else the tree this library was built in.
std::string binary_dir();

// The header of a registration record as the collector reads it: type and
// value length, each 2 bytes in host byte order.
std::string record_header(uint16_t type, uint16_t length);
// A whole registration record: the header, then the value.
std::string record(uint16_t type, const std::string &value);

// True when something (a link counts as itself) is at the path.
bool exists(const std::string &path);
// Permission bits (07777) of the path, following links; the stat must work.
mode_t mode_of(const std::string &path);

// Number of descriptors open in this process, or -1 when /proc/self/fd
// cannot be read.
int open_fd_count();
// True when the descriptor has O_NONBLOCK set.
bool nonblocking(int fd);

// Seconds passed since start, on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point start);
// Splits text after every line feed; a tail without one is the last entry.
std::vector<std::string> split_lines(const std::string &text);

// A pipe whose ends close with the holder.
struct Pipe {
    int r = -1;
    int w = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_read();
    void close_write();
};

// A connected pair of Unix stream sockets whose ends close with the holder.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void close_a();
    void close_b();
};

}  // namespace tech_cli_test

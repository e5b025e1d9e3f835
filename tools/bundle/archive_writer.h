// The bundle archive: pax members in a gzip stream written to one
// descriptor, with a SHA-256 of every member and of the whole archive
// computed while writing.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct archive;
struct evp_md_ctx_st;

namespace tech_bundle {

// SHA-256 over a stream of bytes.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const void *data, std::size_t len);
    std::string hex();  // ends the stream and starts a new one

  private:
    evp_md_ctx_st *ctx_;
};

class ArchiveWriter {
  public:
    ArchiveWriter() = default;
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;

    // Starts the archive on fd (which stays the caller's). Members are
    // named top + "/" + name. level is the gzip level 1-9. Every member is
    // 0600 and every folder 0700 (each folder gets an entry of its own
    // before its first member), owned by root: extracted copies of
    // root-only files stay root-only.
    bool open(int fd, const std::string &top, int level);
    // A whole member from memory.
    bool add(const std::string &name, std::string_view data);
    // A member streamed in pieces: exactly size bytes must follow.
    bool begin(const std::string &name, uint64_t size);
    bool write(const void *data, std::size_t len);
    // Ends the streamed member; its SHA-256 in hex, "" on failure.
    std::string end();
    // Writes the trailer and flushes the compressor.
    bool close();

    // Every member written so far, with its SHA-256, in order.
    const std::vector<std::pair<std::string, std::string>> &sums() const { return sums_; }
    // SHA-256 of the archive bytes, valid after close().
    const std::string &archive_sha256() const { return archive_sha_; }
    // Why the last step failed.
    const std::string &error() const { return error_; }
    uint64_t bytes_written() const { return written_; }

  private:
    static long on_write(archive *a, void *self, const void *buf, std::size_t len);
    bool fail(const char *what);
    bool add_folders(const std::string &path);
    bool write_header(const std::string &path, bool folder, uint64_t size);

    archive *a_ = nullptr;
    int fd_ = -1;
    std::string top_;
    std::string current_;
    std::set<std::string> folders_;  // folder entries written so far
    Sha256 member_sha_;
    Sha256 archive_hash_;
    std::string archive_sha_;
    uint64_t written_ = 0;
    std::vector<std::pair<std::string, std::string>> sums_;
    std::string error_;
};

}  // namespace tech_bundle

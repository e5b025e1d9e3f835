// The bundle archive: pax members in a zstd (default) or gzip stream
// written to one descriptor, with a SHA-256 of every member and of the
// whole archive computed while writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct archive;
struct evp_md_ctx_st;
struct ZSTD_CCtx_s;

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

enum class Compression { zstd, gzip };

// How the archive is compressed. level 0 is the method's default; threads
// 0 is default_compression_threads(). Only zstd uses more than one thread.
struct CompressionSettings {
    Compression method = Compression::zstd;
    int level = 0;
    int threads = 0;
};

// ".tar.zst" or ".tar.gz": the archive's file name ends so.
const char *archive_suffix(Compression method);
const char *compression_name(Compression method);
int default_level(Compression method);
int max_level(Compression method);
// The CPUs this process may run on, at most kMaxDefaultThreads: each zstd
// worker holds about 7 MiB.
int default_compression_threads();
constexpr int kMaxDefaultThreads = 8;
constexpr int kZstdJobSize = 2 << 20;

class ArchiveWriter {
  public:
    ArchiveWriter();
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;

    // Starts the archive on fd (which stays the caller's). Members are
    // named top + "/" + name, compressed as how says. Every member is 0600
    // and every folder 0700 (each folder gets an entry of its own before
    // its first member), owned by root: extracted copies of root-only files
    // stay root-only.
    bool open(int fd, const std::string &top, const CompressionSettings &how);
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
    // At most how many bytes the archive will still write to its
    // descriptor for what it has been given so far: what the compressor and
    // the writing thread hold back. The file system's free space is that
    // much less than it looks.
    uint64_t unwritten() const;

  private:
    static long on_write(archive *a, void *self, const void *buf, std::size_t len);
    bool fail(const char *what);
    bool add_folders(const std::string &path);
    bool write_header(const std::string &path, bool folder, uint64_t size);
    bool set_filter(const CompressionSettings &how);
    bool compress(const void *buf, std::size_t len, bool last);
    bool emit(const void *buf, std::size_t len);

    archive *a_ = nullptr;
    ZSTD_CCtx_s *zc_ = nullptr;  // zstd only; gzip is libarchive's filter
    class Worker;
    std::unique_ptr<Worker> sink_;            // zstd only: writes the compressed bytes
    std::unique_ptr<Worker> archive_hasher_;  // zstd only: hashes them
    std::unique_ptr<Worker> hasher_;          // hashes each member's bytes
    std::vector<char> zout_;
    std::string zstd_error_;
    int fd_ = -1;
    std::string top_;
    std::string current_;
    std::set<std::string> folders_;  // folder entries written so far
    Sha256 member_sha_;
    Sha256 archive_hash_;
    std::string archive_sha_;
    std::atomic<uint64_t> written_ = 0;  // by the writing thread, for zstd
    uint64_t emitted_ = 0;               // compressed bytes handed to it
    std::vector<std::pair<std::string, std::string>> sums_;
    std::string error_;
};

}  // namespace tech_bundle

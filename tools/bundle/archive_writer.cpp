#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util.h"

namespace tech_bundle {

// A thread that consumes pieces in order through a bounded queue: the
// compressed bytes are written by one and hashed by another, each member's
// bytes are hashed by a third, so that none of this holds up the thread
// that reads the members and feeds the compressor. At most kPieces pieces of at most
// kPieceSize wait; a full queue waits for the thread, so memory stays
// bounded whatever the disk's speed.
class ArchiveWriter::Worker {
  public:
    // Takes one piece; false with errno set ends the worker.
    using Consume = std::function<bool(const char *, std::size_t)>;
    static constexpr std::size_t kPieceSize = 256 * 1024;

    explicit Worker(Consume consume) : consume_(std::move(consume)), thread_([this] { run(); }) {}
    ~Worker() { finish(); }

    // Queues a copy of the bytes; false (errno set) once consuming failed.
    bool push(const char *p, std::size_t n) {
        while (n > 0) {
            const std::size_t len = n < kPieceSize ? n : kPieceSize;
            std::unique_lock<std::mutex> lock(mu_);
            room_.wait(lock, [this] { return queue_.size() < kPieces || error_ != 0; });
            if (error_ != 0) {
                errno = error_;
                return false;
            }
            std::vector<char> piece;
            if (!spare_.empty()) {
                piece = std::move(spare_.back());
                spare_.pop_back();
            }
            piece.assign(p, p + len);
            queue_.push_back(std::move(piece));
            ready_.notify_one();
            p += len;
            n -= len;
        }
        return true;
    }

    // Waits until every queued piece is consumed; false (errno set) when
    // one failed.
    bool drain() {
        std::unique_lock<std::mutex> lock(mu_);
        room_.wait(lock, [this] { return (queue_.empty() && !busy_) || error_ != 0; });
        errno = error_;
        return error_ == 0;
    }

    // Drains and ends the thread.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
            ready_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        errno = error_;
        return error_ == 0;
    }

  private:
    static constexpr std::size_t kPieces = 16;

    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (queue_.empty()) {
                return;
            }
            std::vector<char> piece = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            errno = 0;
            const bool ok = consume_(piece.data(), piece.size());
            const int err = errno;
            lock.lock();
            busy_ = false;
            if (!ok) {
                error_ = err != 0 ? err : EIO;
                queue_.clear();
            }
            spare_.push_back(std::move(piece));
            room_.notify_all();
            if (!ok) {
                return;
            }
        }
    }

    Consume consume_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    int error_ = 0;
    bool busy_ = false;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

ArchiveWriter::ArchiveWriter() = default;

ArchiveWriter::~ArchiveWriter() {
    if (a_ != nullptr) {
        archive_write_free(a_);
    }
    sink_.reset();  // its thread ends before the compressor goes
    archive_hasher_.reset();
    hasher_.reset();
    ZSTD_freeCCtx(zc_);
}

long ArchiveWriter::on_write(archive *a, void *self, const void *buf, std::size_t len) {
    auto *w = static_cast<ArchiveWriter *>(self);
    if (w->zc_ != nullptr ? !w->compress(buf, len, false) : !w->emit(buf, len)) {
        archive_set_error(a, errno, "%s",
                          w->zstd_error_.empty() ? std::strerror(errno) : w->zstd_error_.c_str());
        return -1;
    }
    return static_cast<long>(len);
}

bool ArchiveWriter::fail(const char *what) {
    const char *msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
    error_ = std::string(what) + ": " + (msg != nullptr ? msg : "unknown error");
    return false;
}

// gzip goes through libarchive's filter. zstd is driven here, through
// libzstd, to bound its memory: its workers compress jobs of kZstdJobSize
// while this thread reads the next members (their bytes hashed by one
// worker thread, the compressed bytes written by another), and each job in
// flight holds its input and output, about 7 MiB a worker in all. zstd's
// own job size at level 3 is 8 MiB, some 30 MiB a worker; 2 MiB jobs cost
// about a tenth more output on source text, smaller ones much more.
// Members that look incompressible keep the level: zstd stores such blocks
// raw on its own, at several GB/s per core, so a probe would save little.
bool ArchiveWriter::set_filter(const CompressionSettings &how) {
    const int level = how.level > 0 ? how.level : default_level(how.method);
    if (how.method == Compression::gzip) {
        const std::string lvl = std::to_string(level);
        return archive_write_add_filter_gzip(a_) == ARCHIVE_OK &&
               archive_write_set_filter_option(a_, "gzip", "compression-level", lvl.c_str()) ==
                   ARCHIVE_OK &&
               archive_write_set_bytes_in_last_block(a_, 1) == ARCHIVE_OK;
    }
    const int threads = how.threads > 0 ? how.threads : default_compression_threads();
    zc_ = ZSTD_createCCtx();
    if (zc_ == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zc_, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zc_, ZSTD_c_checksumFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zc_, ZSTD_c_nbWorkers, threads))) {
        archive_set_error(a_, ENOMEM, "cannot set up zstd");
        return false;
    }
    // A libzstd built without threads refuses the job size: it then
    // compresses in this thread, still correct.
    ZSTD_CCtx_setParameter(zc_, ZSTD_c_jobSize, kZstdJobSize);
    zout_.resize(ZSTD_CStreamOutSize());
    archive_hasher_ = std::make_unique<Worker>([this](const char *p, std::size_t n) {
        archive_hash_.update(p, n);
        return true;
    });
    sink_ = std::make_unique<Worker>([this](const char *p, std::size_t n) {
        if (!write_all(fd_, p, n)) {
            return false;
        }
        written_ += n;
        return archive_hasher_->push(p, n);
    });
    // Unblocked: every piece reaches the compressor as it is written, with
    // no padding after the tar trailer.
    return archive_write_add_filter_none(a_) == ARCHIVE_OK &&
           archive_write_set_bytes_per_block(a_, 0) == ARCHIVE_OK;
}

// Feeds tar bytes to zstd (mode ZSTD_e_continue) or ends the frame
// (ZSTD_e_end), writing what it gives out.
bool ArchiveWriter::compress(const void *buf, std::size_t len, bool last) {
    ZSTD_inBuffer in{buf, len, 0};
    for (;;) {
        ZSTD_outBuffer out{zout_.data(), zout_.size(), 0};
        const std::size_t left =
            ZSTD_compressStream2(zc_, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) {
            errno = EIO;
            zstd_error_ = ZSTD_getErrorName(left);
            return false;
        }
        if (out.pos > 0 && !emit(zout_.data(), out.pos)) {
            return false;
        }
        if (last ? left == 0 : in.pos == in.size) {
            return true;
        }
    }
}

bool ArchiveWriter::emit(const void *buf, std::size_t len) {
    if (sink_ != nullptr) {
        emitted_ += len;
        return sink_->push(static_cast<const char *>(buf), len);
    }
    if (!write_all(fd_, buf, len)) {
        return false;
    }
    archive_hash_.update(buf, len);
    written_ += len;
    return true;
}

namespace {

// Blocks every signal in this thread while it lives, so that the threads
// started meanwhile (which inherit the mask) never take a signal: the
// handlers and any wait for a signal stay on the thread that set them up.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

  private:
    sigset_t saved_;
};

}  // namespace

bool ArchiveWriter::open(int fd, const std::string &top, const CompressionSettings &how) {
    fd_ = fd;
    top_ = top;
    const SignalsBlocked blocked;
    hasher_ = std::make_unique<Worker>([this](const char *p, std::size_t n) {
        member_sha_.update(p, n);
        return true;
    });
    a_ = archive_write_new();
    if (a_ == nullptr) {
        error_ = "cannot start the archive: out of memory";
        return false;
    }
    if (archive_write_set_format_pax(a_) != ARCHIVE_OK || !set_filter(how)) {
        return fail("cannot set up the archive");
    }
    if (archive_write_open2(a_, this, nullptr, &ArchiveWriter::on_write, nullptr, nullptr) !=
        ARCHIVE_OK) {
        return fail("cannot start the archive");
    }
    // libzstd starts its workers on the first call: start them now, under
    // the blocked mask.
    if (zc_ != nullptr && !compress(nullptr, 0, false)) {
        error_ = "cannot start the archive: " + zstd_error_;
        return false;
    }
    return true;
}

bool ArchiveWriter::write_header(const std::string &path, bool folder, uint64_t size) {
    constexpr int kMemberMode = 0600;
    constexpr int kFolderMode = 0700;
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? kFolderMode : kMemberMode);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, time(nullptr), 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_entry_set_uname(e, "root");
    archive_entry_set_gname(e, "root");
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    return rc == ARCHIVE_OK || fail(("cannot write " + path).c_str());
}

// Each folder above path, parent first, once.
bool ArchiveWriter::add_folders(const std::string &path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (folders_.insert(folder).second && !write_header(folder, true, 0)) {
            return false;
        }
    }
    return true;
}

bool ArchiveWriter::begin(const std::string &name, uint64_t size) {
    const std::string full = top_ + "/" + name;
    if (!add_folders(full) || !write_header(full, false, size)) {
        return false;
    }
    current_ = name;
    return true;
}

bool ArchiveWriter::write(const void *data, std::size_t len) {
    hasher_->push(static_cast<const char *>(data), len);  // never fails
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const la_ssize_t n = archive_write_data(a_, p, len);
        if (n <= 0) {
            return fail(("cannot write " + top_ + "/" + current_).c_str());
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string ArchiveWriter::end() {
    hasher_->drain();
    std::string sha = member_sha_.hex();
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) {
        fail(("cannot write " + top_ + "/" + current_).c_str());
        return "";
    }
    sums_.emplace_back(current_, sha);
    return sha;
}

bool ArchiveWriter::add(const std::string &name, std::string_view data) {
    return begin(name, data.size()) && write(data.data(), data.size()) && !end().empty();
}

// zstd: the input its workers have not compressed yet (stored raw at
// worst, a few bytes more a block), the output not yet handed over, and
// what waits for the writing thread. gzip holds back no more than zlib's
// window and libarchive's block.
uint64_t ArchiveWriter::unwritten() const {
    constexpr uint64_t kGzipHeld = 256 * 1024;
    if (zc_ == nullptr) {
        return a_ != nullptr ? kGzipHeld : 0;
    }
    const ZSTD_frameProgression p = ZSTD_getFrameProgression(zc_);
    const auto gap = [](unsigned long long a, unsigned long long b) { return a > b ? a - b : 0; };
    const uint64_t input = gap(p.ingested, p.consumed);
    return input + input / 64 + gap(p.produced, p.flushed) + gap(emitted_, written_.load());
}

bool ArchiveWriter::close() {
    if (archive_write_close(a_) != ARCHIVE_OK) {
        return fail("cannot finish the archive");
    }
    if (zc_ != nullptr &&
        (!compress(nullptr, 0, true) || !sink_->finish() || !archive_hasher_->finish())) {
        error_ = "cannot finish the archive: " +
                 (zstd_error_.empty() ? std::string(std::strerror(errno)) : zstd_error_);
        return false;
    }
    archive_sha_ = archive_hash_.hex();
    return true;
}

}  // namespace tech_bundle

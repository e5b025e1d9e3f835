// The archive's checksum and the compression methods' names and levels.
#include <openssl/evp.h>
#include <sched.h>

#include <string>

#include "archive_writer.h"

namespace tech_bundle {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void *data, std::size_t len) {
    EVP_DigestUpdate(ctx_, data, len);
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

const char *archive_suffix(Compression method) {
    return method == Compression::gzip ? ".tar.gz" : ".tar.zst";
}

const char *compression_name(Compression method) {
    return method == Compression::gzip ? "gzip" : "zstd";
}

// zstd's level 3 is its own default and as fast as gzip's level 1 while
// it shrinks text further; gzip's 6 is gzip's default.
int default_level(Compression method) {
    return method == Compression::gzip ? 6 : 3;
}

int max_level(Compression method) {
    return method == Compression::gzip ? 9 : 19;
}

int default_compression_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return cpus < 1 ? 1 : cpus > kMaxDefaultThreads ? kMaxDefaultThreads : cpus;
}

}  // namespace tech_bundle

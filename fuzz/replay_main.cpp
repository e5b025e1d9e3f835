// Corpus replay for builds without libFuzzer: runs the target's entry
// point once on every file named on the command line, or found in a
// directory named there (or in the target's own seed corpus when no
// argument is given). A broken invariant aborts, as it does under the
// fuzzer; otherwise the program prints how many inputs it ran.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

bool run_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A distinct heap block per input, so the sanitizer sees its exact end.
    std::vector<uint8_t> exact(bytes);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return true;
}

bool run_path(const fs::path &path, size_t &count) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        if (!run_file(path)) {
            return false;
        }
        ++count;
        return true;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(path, ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
        if (!run_file(file)) {
            return false;
        }
        ++count;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        paths.emplace_back(argv[i]);
    }
#ifdef TECH_CLI_FUZZ_CORPUS
    if (paths.empty()) {
        paths.emplace_back(TECH_CLI_FUZZ_CORPUS);
    }
#endif
    if (paths.empty()) {
        std::fprintf(stderr, "usage: %s <corpus file or directory>...\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    for (const fs::path &path : paths) {
        if (!run_path(path, count)) {
            return 1;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::printf("ran %zu inputs\n", count);
    return 0;
}

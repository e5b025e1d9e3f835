// tech_cli_debug with arbitrary message lengths and log sizes.
//
// The input is a sequence of operations: set the log to a fuzzed size
// (around the 131072-byte limit, or anywhere below it), or write one
// message of a fuzzed length through a format that ends in no line end, LF
// or CR LF (chosen by the operation byte). After each record the log must
// have grown by exactly one record - a 16-character time stamp and at most
// 495 characters of the message, a cut one still closed by its format's
// line end - or, when it was past 131072 bytes, hold that record alone. It
// never exceeds 131072 bytes plus one record, and errno survives the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/working_names.h"
#include "tech_cli.h"

namespace {

using tech_cli_fuzz::Input;

constexpr const char *kLogName = tech_cli::kDebugLogName;
constexpr size_t kPathSize = 512;
constexpr off_t kLogLimit = 131072;
constexpr size_t kStampLength = 16;
constexpr size_t kMessageCut = 495;
constexpr size_t kLongestMessage = 2100;

// The formats a message is written through, by (operation >> 2) % 3: the
// operation bytes 1, 2 and 3 of the older seeds keep the first.
struct Format {
    const char *text;
    std::string_view line_end;
};
constexpr Format kFormats[] = {{"%.*s", ""}, {"%.*s\n", "\n"}, {"%.*s\r\n", "\r\n"}};

std::string log_path() {
    char path[kPathSize] = {};
    tech_cli_make_tmp_file(kLogName, path, sizeof path);
    FUZZ_CHECK(path[0] != '\0');
    return path;
}

off_t log_size(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        FUZZ_CHECK(errno == ENOENT);
        return 0;
    }
    return st.st_size;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "Mmm dd hh:mm:ss " with the day right-aligned in two characters.
bool is_time_stamp(std::string_view s) {
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() != kStampLength) {
        return false;
    }
    bool month = false;
    for (size_t i = 0; i < kMonths.size(); i += 3) {
        month = month || s.substr(0, 3) == kMonths.substr(i, 3);
    }
    return month && s[3] == ' ' && (s[4] == ' ' || (s[4] >= '1' && s[4] <= '3')) &&
           is_digit(s[5]) && s[6] == ' ' && is_digit(s[7]) && is_digit(s[8]) && s[9] == ':' &&
           is_digit(s[10]) && is_digit(s[11]) && s[12] == ':' && is_digit(s[13]) &&
           is_digit(s[14]) && s[15] == ' ';
}

void set_log_size(const std::string &path, uint32_t raw) {
    off_t target = (raw & 1u) != 0
                       ? kLogLimit - 512 + static_cast<off_t>((raw >> 1) % 1024u)
                       : static_cast<off_t>((raw >> 1) % static_cast<uint32_t>(kLogLimit));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::ftruncate(fd, target) == 0);
    ::close(fd);
}

void write_record(const std::string &path, Input &in, uint8_t op) {
    const int saved_errno = op;
    const Format &format = kFormats[(op >> 2) % 3];
    const size_t length = in.take<uint16_t>() % kLongestMessage;
    std::string_view source = in.bytes(length);
    std::string message(length, 'x');
    for (size_t i = 0; i < length && !source.empty(); ++i) {
        message[i] = source[i % source.size()];
    }
    // The logger sees the text up to its first NUL.
    const size_t nul = message.find('\0');
    const std::string_view shown =
        std::string_view(message).substr(0, nul == std::string::npos ? message.size() : nul);
    // What the record keeps: the whole message with its line end when that
    // fits, else the message's head closed by the line end.
    std::string kept(shown);
    kept += format.line_end;
    if (kept.size() > kMessageCut) {
        kept.resize(kMessageCut - format.line_end.size());
        kept += format.line_end;
    }
    const off_t record = static_cast<off_t>(kStampLength + kept.size());

    const off_t before = log_size(path);
    errno = saved_errno;
    tech_cli_debug(format.text, static_cast<int>(message.size()), message.data());
    FUZZ_CHECK(errno == saved_errno);
    const off_t after = log_size(path);

    FUZZ_CHECK(after == (before > kLogLimit ? record : before + record));
    FUZZ_CHECK(after <= kLogLimit + static_cast<off_t>(kStampLength + kMessageCut));

    std::string tail(static_cast<size_t>(record), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::pread(fd, tail.data(), tail.size(), after - record) == record);
    ::close(fd);
    FUZZ_CHECK(is_time_stamp(std::string_view(tail).substr(0, kStampLength)));
    FUZZ_CHECK(std::string_view(tail).substr(kStampLength) == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tech_cli_fuzz::use_private_tmpdir();
    static const std::string path = log_path();
    Input in(data, size);

    while (!in.empty()) {
        uint8_t op = in.byte();
        if (op % 4 == 0) {
            set_log_size(path, in.take<uint32_t>());
        } else {
            write_record(path, in, op);
        }
    }
    return 0;
}

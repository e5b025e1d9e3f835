// Registration client: sends a daemon's diagnostic command or dump-file
// path to the collector as one type-length-value record over a connection
// kept per process, and falls back to the spool files when the collector
// cannot be reached.
#include "register/registration.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "collect/cmd_list.h"
#include "register/spool.h"
#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/process_identity.h"
#include "runtime/record_lines.h"
#include "runtime/socket.h"
#include "runtime/unique_fd.h"
#include "runtime/working_path.h"
#include "runtime/wrappers.h"

namespace tech_cli {

constinit int32_t tech_reg_sock = -1;

namespace {

constexpr std::size_t kHeaderSize = TECH_TLV_HEADER_SIZE;
constexpr std::size_t kRecordMax = TECH_TLV_MAX;

constexpr char kMakeTlvFunc[] = "tech_cli_make_tlv";

// A dump-file path's accepted length.
constexpr int32_t kDumpMinLen = 1;
constexpr int32_t kDumpMaxLen = 60;

// What distinguishes the two registrations: the text they accept, the
// record they send, the spool they fall back to, and their records.
struct Kind {
    const char *func;  // the name printed in the records
    uint16_t type;
    int spool_lock_line;
    SpoolKind spool;
    int32_t min_len;
    int32_t max_len;
    bool normalised;      // a command is normalised to end in one line feed
    const char *refused;  // record of a refused text: pid, name, the text shown
    const char *sent;     // record of a sent text: pid, name, func, the text
};

constexpr Kind kCmdKind{"tech_reg_diagnostic_cmd",
                        TECH_TLV_TYPE_CMD,
                        record_line::kCmdSpoolLock,
                        SpoolKind::kCmd,
                        kCmdMinLen,
                        kCmdMaxLen,
                        true,
                        "tech-cli-lib(%d: %s): tech reg wrong cmd %s.\r\n",
                        "tech-cli-lib(%d: %s): (%s) tech regcmd %s.\r\n"};
// A path is taken as given: no line end of any kind belongs to it.
constexpr Kind kDumpKind{"tech_reg_dump_file",
                         TECH_TLV_TYPE_DUMP,
                         record_line::kDumpSpoolLock,
                         SpoolKind::kDump,
                         kDumpMinLen,
                         kDumpMaxLen,
                         false,
                         "tech-cli-lib(%d: %s): tech reg wrong dump file: %s.\r\n",
                         "tech-cli-lib(%d: %s): (%s) tech regdump: %s.\r\n"};

// kConnected is an intermediate step, never a registration's result.
enum class Outcome { kConnected, kSent, kSpooled, kFailed };

void close_reg_sock() {
    const int saved = errno;
    ::close(tech_reg_sock);
    tech_reg_sock = -1;
    errno = saved;
}

// The collector is unreachable: append the text to the spool under its
// lock, waiting a bounded time for a writer that holds it. The
// registration counts only when the append succeeded.
Outcome spool(const Kind &kind, const char *text) {
    const UniqueFd lock(lock_spool(kind.spool));  // closing it releases the lock
    if (!lock.valid()) {
        debug_log("tech-cli-lib(%d: %s): failed in func: %s, line: %d.\r\n", current_pid(),
                  client_name(), kind.func, kind.spool_lock_line);
        return Outcome::kFailed;
    }
    const int32_t written =
        append_registration(kind.spool, text, static_cast<std::size_t>(text_length(text)));
    return written == 0 ? Outcome::kSpooled : Outcome::kFailed;
}

// Opens the cached connection: kConnected, or the registration's outcome
// when it ends here (spooled or failed).
Outcome connect_collector(const Kind &kind, const char *text) {
    UniqueFd fd(client_socket());
    if (!fd.valid()) {
        debug_log("tech-cli-lib(%d: %s): (%s) tech create socket fail, err: %s.\r\n", current_pid(),
                  client_name(), kind.func, std::strerror(errno));
        return Outcome::kFailed;
    }
    const PathBuffer path = working_path(kListenName);
    if (sock_connect(fd.get(), path.data()) == 0) {
        tech_reg_sock = fd.release();  // the cached connection, kept until a send fails
        return Outcome::kConnected;
    }
    fd.reset();  // closed before the record is written, errno intact
    debug_log("tech-cli-lib(%d: %s): (%s) tech connect socket fail, err: %s.\r\n", current_pid(),
              client_name(), kind.func, std::strerror(errno));
    return spool(kind, text);
}

// Errors of a send that mean the connection is gone (its collector closed
// it, for instance when it restarted), not that the collector is slow.
bool connection_lost(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN;
}

// Steps shared by both registrations after the argument check: connect if
// need be, build the record, send it. Logs every failure; the caller logs
// the success line.
//
// A connection found gone before any byte of the record went out is
// replaced once within the call: nothing of the record reached the old
// one, so a fresh connection (or the spool, when the collector is not back
// yet) takes it whole, with what is left of the same retry budget. Once a
// byte went out the record cannot be sent again without the risk of a cut
// or doubled record, and the send fails as before.
Outcome deliver(const Kind &kind, const char *text) {
    if (tech_reg_sock == -1) {
        const Outcome connected = connect_collector(kind, text);
        if (connected != Outcome::kConnected) {
            return connected;
        }
    }
    std::array<uint8_t, kRecordMax> record{};
    const int32_t len = make_tlv(record.data(), record.size(), kind.type,
                                 static_cast<uint32_t>(text_length(text)), text);
    if (len == -1) {
        debug_log("tech-cli-lib(%d: %s): (%s) make tlv fail.\r\n", current_pid(), client_name(),
                  kind.func);
        return Outcome::kFailed;
    }
    WriteProgress progress;
    const auto size = static_cast<uint64_t>(len);
    if (send_nbk(tech_reg_sock, record.data(), size, progress) >= 0) {
        return Outcome::kSent;
    }
    if (progress.written == 0 && connection_lost(errno)) {
        close_reg_sock();
        const Outcome reconnected = connect_collector(kind, text);
        if (reconnected != Outcome::kConnected) {
            return reconnected;
        }
        if (send_nbk(tech_reg_sock, record.data(), size, progress) >= 0) {
            return Outcome::kSent;
        }
    }
    debug_log("tech-cli-lib(%d: %s): (%s) tech sock fail, err: %s.\r\n", current_pid(),
              client_name(), kind.func, std::strerror(errno));
    close_reg_sock();  // the next registration connects anew
    return Outcome::kFailed;
}

// The copy of an accepted text: a command, the line feed normalisation
// may add and the NUL; a dump path is shorter.
using TextCopy = std::array<char, TECH_CMD_TEXT_SIZE>;

// Below 0x20 but TAB, and DEL: bytes that could end a spool line or a log
// record, or reach a terminal as a command.
constexpr bool is_control(unsigned char byte) {
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

bool has_control(const char *text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        if (is_control(static_cast<unsigned char>(text[i]))) {
            return true;
        }
    }
    return false;
}

// A refused text as its record shows it: control bytes as \n, \r or \xHH,
// so that a refused text cannot start a record of its own, and a backslash
// as \\, so that a text holding a backslash and an "n" cannot pass for
// one holding a line feed. Cut to the buffer, which is more than a record
// holds.
using ShownText = std::array<char, kPathSize>;

ShownText shown(const char *text) {
    ShownText out{};
    constexpr char kNull[] = "NULL";
    if (text == nullptr) {
        std::memcpy(out.data(), kNull, sizeof kNull - 1);
        return out;
    }
    constexpr char kHex[] = "0123456789abcdef";
    constexpr std::size_t kLongestShown = 4;  // "\xHH"
    std::size_t n = 0;
    for (const char *p = text; *p != '\0' && n + kLongestShown < out.size(); ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (!is_control(byte) && byte != '\\') {
            out[n++] = *p;
            continue;
        }
        out[n++] = '\\';
        if (byte == '\\') {
            out[n++] = '\\';
        } else if (byte == '\n' || byte == '\r') {
            out[n++] = byte == '\n' ? 'n' : 'r';
        } else {
            out[n++] = 'x';
            out[n++] = kHex[byte >> 4];
            out[n++] = kHex[byte & 0xf];
        }
    }
    return out;
}

// The text checked and copied as the kind takes it (a command normalised);
// false, with the refusal's record, when it is refused. Normalisation
// leaves one line feed at the end of a command (a final CR, CR LF or
// nothing becomes it); any other line end or control byte would make the
// one spool line several.
bool accept(const Kind &kind, const char *text, TextCopy &copy) {
    const int32_t len = text_length(text);
    bool ok = text != nullptr && len >= kind.min_len && len <= kind.max_len;
    if (ok) {
        std::memcpy(copy.data(), text, static_cast<std::size_t>(len));
        auto checked = static_cast<std::size_t>(len);
        if (kind.normalised) {
            construct_cmd(copy.data());
            checked = static_cast<std::size_t>(text_length(copy.data())) - 1;
        }
        ok = !has_control(copy.data(), checked);
    }
    if (!ok) {
        debug_log(kind.refused, current_pid(), client_name(), shown(text).data());
    }
    return ok;
}

// A registration of either kind: checked, then sent or spooled.
Outcome register_text(const Kind &kind, const char *text) {
    TextCopy copy{};
    if (!accept(kind, text, copy)) {
        return Outcome::kFailed;
    }
    const Outcome outcome = deliver(kind, copy.data());
    if (outcome == Outcome::kSent) {
        debug_log(kind.sent, current_pid(), client_name(), kind.func, copy.data());
    }
    return outcome;
}

// The C result of a registration: 0 when sent or spooled.
int32_t c_result(Outcome outcome) {
    return outcome == Outcome::kFailed ? -1 : 0;
}

}  // namespace

int32_t make_tlv(void *out, size_t size, uint16_t type, uint32_t len, const void *value) {
    if (out == nullptr || value == nullptr) {
        debug_log(kFailedInFunc, kMakeTlvFunc, record_line::kTlvNull);
        return -1;
    }
    // Widened before the addition, so no length wraps round to a small sum.
    // A size that is no signed 32-bit count is refused like every length
    // of the library, before the buffer is cleared over it.
    const uint64_t total = uint64_t{kHeaderSize} + uint64_t{len};
    const bool size_valid = size <= static_cast<size_t>(INT32_MAX);
    if (!size_valid || total > size || total > kRecordMax) {
        debug_log(kFailedInFunc, kMakeTlvFunc, record_line::kTlvSize);
        if (!size_valid) {
            errno = EINVAL;
        }
        return -1;
    }
    auto *bytes = static_cast<uint8_t *>(out);
    std::memset(bytes, 0, size);
    const auto length = static_cast<uint16_t>(len);
    std::memcpy(bytes, &type, sizeof type);  // host byte order
    std::memcpy(bytes + sizeof type, &length, sizeof length);
    std::memcpy(bytes + kHeaderSize, value, len);
    return static_cast<int32_t>(total);
}

}  // namespace tech_cli

TECH_CLI_API int32_t tech_cli_make_tlv(void *out, size_t size, uint16_t type, uint32_t len,
                                       const void *value) {
    return tech_cli::make_tlv(out, size, type, len, value);
}

TECH_CLI_API int32_t tech_reg_diagnostic_cmd(const char *cmd) {
    return tech_cli::c_result(tech_cli::register_text(tech_cli::kCmdKind, cmd));
}

TECH_CLI_API int32_t tech_reg_dump_file(const char *path) {
    return tech_cli::c_result(tech_cli::register_text(tech_cli::kDumpKind, path));
}

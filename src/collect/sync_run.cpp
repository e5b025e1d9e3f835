// Synchronous collection run: every command of a list is executed through
// the host engine in the caller's thread, its output copied to the display
// under a banner.
#include <array>
#include <cstring>

#include "collect/run.h"
#include "engine/engine.h"
#include "engine/engine_check.h"
#include "runtime/debug_log.h"
#include "runtime/export.h"
#include "runtime/record_lines.h"
#include "runtime/working_path.h"

namespace tech_cli {

namespace {

constexpr const char kExecuteFunc[] = "tech_client_execute_cmd";

constexpr const char kFailExecute[] = "tech-cli-lib: fail to execute %s in func: %s, line: %d.\r\n";

void execute_list(void *display, tech_cmd_list *list) {
    if (display == nullptr || list == nullptr) {
        debug_log(kFailedInFunc, kExecuteFunc, record_line::kExecuteArgs);
        return;
    }
    cli_page_all_cdb(display);

    const PathBuffer path = working_path(kCmdPathName);

    std::array<char, kCmdBufSize> cmd{};
    std::memcpy(cmd.data(), kEnableCmd, sizeof(kEnableCmd));
    // The output of "enable" is not shown: no callback.
    if (cli_client_execute_cmd(cmd.data(), path.data(), nullptr) < 0) {
        debug_log(kFailExecute, cmd.data(), kExecuteFunc, record_line::kExecuteEnable);
        return;
    }

    for (tech_cmd_list *link = list->next; link != list; link = link->next) {
        std::memcpy(cmd.data(), as_node(link)->cmd, kCmdBufSize);
        cmd.back() = '\0';
        print_banner(display, cmd.data());
        if (cli_client_execute_cmd_with_arg(cmd.data(), path.data(), tech_client_show_result,
                                            display) != 0) {
            debug_log(kFailExecute, cmd.data(), kExecuteFunc, record_line::kExecuteCmd);
        }
        cli_flush_cdb(display);
    }
}

}  // namespace

void print_banner(void *display, char *cmd) {
    const std::size_t n = std::strlen(cmd);
    if (n == 0) {
        cli_printf_cdb(display, kBannerFormat.data(), cmd);
        return;
    }
    const char last = cmd[n - 1];
    cmd[n - 1] = '\0';
    cli_printf_cdb(display, kBannerFormat.data(), cmd);
    cmd[n - 1] = last;
}

// Prints the text in pieces of at most kPieceSize bytes, each copied out
// and printed as a string. Nothing past text[len] is read, nor anything
// past the text's first NUL: an engine may hand over a shorter text with a
// generous length, and the bytes behind its NUL need not be readable. So
// the output ends at whichever comes first; for a text NUL-terminated at
// len that is exactly its len bytes. A null text is no output.
void show_result(void *display, const char *text, int len) {
    if (display == nullptr) {
        debug_log(kFailedInFunc, "tech_client_show_result", record_line::kShowResultDisplay);
        return;
    }
    if (text == nullptr || len <= 0) {
        return;
    }
    constexpr auto kPiece = static_cast<std::size_t>(kPieceSize);
    const char *p = text;
    std::size_t n = ::strnlen(text, static_cast<std::size_t>(len));
    std::array<char, kPiece + 1> piece{};
    while (n > 0) {
        const std::size_t size = n < kPiece ? n : kPiece;
        piece.fill('\0');
        std::memcpy(piece.data(), p, size);
        cli_printf_cdb(display, "%s", piece.data());
        p += size;
        n -= size;
    }
}

// Without a complete host engine (a daemon that only registers, or an engine
// that lacks a name the library uses) both calls return at once and log
// nothing; start-up has named what is missing.
void execute_with_engine(void *display, tech_cmd_list *list) {
    if (engine_complete()) {
        execute_list(display, list);
    }
}

void show_with_engine(void *display, const char *text, int32_t len) {
    if (engine_complete()) {
        show_result(display, text, len);
    }
}

}  // namespace tech_cli

TECH_CLI_API void tech_client_execute_cmd(void *display, tech_cmd_list *list) {
    tech_cli::execute_with_engine(display, list);
}

TECH_CLI_API void tech_client_show_result(void *display, const char *text, int32_t len) {
    tech_cli::show_with_engine(display, text, len);
}

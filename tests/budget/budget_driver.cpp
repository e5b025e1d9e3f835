// Runs each budgeted operation between two marker calls so that a trace of
// this program can be cut into the system calls of one operation. A marker
// is a write of "MARK <name> begin|end" to descriptor -1: it fails at once,
// touches nothing, and stands out in the trace.
//
// Everything that happens only once (creating the working directory, the
// first connection to the listener, loading the time zone) is done before
// the first marker.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tech_cli.h"

namespace {

void mark(const char *name, const char *edge) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "MARK %s %s", name, edge);
    if (write(-1, buf, static_cast<size_t>(n)) != -1) {
        std::fputs("marker write did not fail\n", stderr);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    tech_cli_debug("tech-cli-lib: budget warm-up\r\n");
    char listen_path[512] = {};
    tech_cli_make_tmp_file("/mng/tech_support/.tech_listen", listen_path, sizeof listen_path);
    int listener = tech_cli_sock_listen(listen_path);
    if (listener < 0) {
        std::fputs("cannot listen\n", stderr);
        return 1;
    }
    // The first registration connects; the later ones use that connection.
    if (tech_reg_diagnostic_cmd("show warm-up") != 0) {
        std::fputs("warm-up registration failed\n", stderr);
        return 1;
    }
    int peer = accept(listener, nullptr, nullptr);
    for (int i = 0; i < rounds; ++i) {
        mark("debug", "begin");
        tech_cli_debug("tech-cli-lib: budget probe %d\r\n", i);
        mark("debug", "end");

        mark("register", "begin");
        int rc = tech_reg_diagnostic_cmd("show budget");
        mark("register", "end");
        if (rc != 0) {
            std::fputs("registration on the cached connection failed\n", stderr);
            return 1;
        }

        char path[512] = {};
        mark("path", "begin");
        tech_cli_make_tmp_file("/mng/tech_support/.tech_cmd_path", path, sizeof path);
        mark("path", "end");
        if (path[0] == '\0') {
            std::fputs("no working path\n", stderr);
            return 1;
        }
    }
    close(peer);
    close(listener);
    return 0;
}

#include "runtime/fd_mode.h"

#include <fcntl.h>

namespace tech_cli {

int set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted == flags) {
        return 0;
    }
    return ::fcntl(fd, F_SETFL, wanted);
}

}  // namespace tech_cli

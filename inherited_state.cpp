#include "inherited_state.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "dbus/error.h"

void resetInheritedState() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one, as those below it are open by now. It stays
        // open for the life of the process, as the stream it stands for would have.
        if (::open("/dev/null", O_RDWR) < 0) {
            throw dbus::Error(dbus::systemErrorText("open /dev/null", errno));
        }
    }

    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &byDefault, nullptr);
        sigaddset(&signals, sig);
    }
    ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    // Ignored, SIGCHLD has the kernel reap our children at once, and the search for the bus
    // waits for dbus-launch's exit status.
    ::sigaction(SIGCHLD, &byDefault, nullptr);
}

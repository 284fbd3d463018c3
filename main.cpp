// mpris-status: writes the state of one MPRIS media player on the session bus as one JSON line,
// then a fresh line for every properties signal, until the bus connection ends.

#include <errno.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/bus_daemon.h"
#include "dbus/connection.h"
#include "dbus/error.h"
#include "player.h"

namespace {

// A player is any bus name that begins so (its short name is cut otherwise: player.cpp).
constexpr std::string_view kPlayerNamePrefix = "org.mpris.MediaPlayer2";
constexpr const char* kMatchRule =
    "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties'";
// Only while no player exists: tells us when one appears, without polling. A match rule cannot
// say "begins with" for a name that goes on without a dot, so the prefix is checked here.
constexpr const char* kAppearRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged'";
constexpr size_t kQueueCapacity = 10;

void writeAll(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // A non-blocking stdout is not an error: wait until it takes more.
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (errno == EPIPE) {
            // The reader is gone: die by SIGPIPE's default action, whatever we inherited.
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(SIGPIPE);
            ::_exit(2);  // not reached
        }
        return;  // other write errors are ignored: the next line may fare better
    }
}

// The line and its newline in one write request, so the bar never sees half a line.
void writeLine(std::string line) {
    line.push_back('\n');
    writeAll(line);
}

[[noreturn]] void panic() {
    std::string text = "unknown error";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
    }
    std::string report = "panic: " + text + "\n\n";
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    // Nothing catches the program's errors, so the stack still stands where it failed.
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    ::_exit(2);
}

bool isPlayerName(std::string_view name) {
    return name.substr(0, kPlayerNamePrefix.size()) == kPlayerNamePrefix;
}

Players discover(const std::shared_ptr<dbus::Connection>& conn, const dbus::BusDaemon& bus) {
    Players players;
    for (const std::string& name : bus.ListNames()) {
        if (isPlayerName(name)) players.Append(NewPlayer(conn, name));
    }
    Order(players);
    return players;
}

// True for a NameOwnerChanged that gives a player name an owner.
bool playerAppeared(const dbus::Signal& signal) {
    auto change = dbus::BusDaemon::NameOwnerChanged(signal);
    return change && isPlayerName(change->name) && !change->newOwner.empty();
}

// No player yet: wait for one to appear, then discover and order again. Returns false when the
// connection ends first.
bool waitForPlayers(const std::shared_ptr<dbus::Connection>& conn, const dbus::BusDaemon& bus,
                    dbus::SignalQueue& queue, Players& players) {
    try {
        bus.AddMatch(kAppearRule);
    } catch (const dbus::Error&) {
        // As with the subscription: an ended connection shows as a closed queue below.
    }
    // A player may have come between the first ListNames and the rule: look once more.
    players = discover(conn, bus);
    while (players.Len() == 0) {
        std::optional<dbus::Signal> signal = queue.take();
        if (!signal) return false;
        if (playerAppeared(*signal)) players = discover(conn, bus);
    }
    try {
        bus.RemoveMatch(kAppearRule);
    } catch (const dbus::Error&) {
        // Only costs a spare line per later name change; the loop notices a real end itself.
    }
    return true;
}

}  // namespace

int main() {
    std::set_terminate(panic);
    // The bar may start us with SIGPIPE ignored; a gone reader must still end us by the signal.
    ::signal(SIGPIPE, SIG_DFL);

    std::shared_ptr<dbus::Connection> conn = dbus::Connection::sessionBus();
    dbus::BusDaemon bus(conn);

    Players players = discover(conn, bus);

    try {
        bus.AddMatch(kMatchRule);
    } catch (const dbus::Error&) {
        // The reply is awaited but not examined: a refused rule only means no further lines. A
        // connection that ended here closes the queue registered next, and we stop as at the end.
    }
    std::shared_ptr<dbus::SignalQueue> c = conn->registerSignalQueue(kQueueCapacity);

    if (players.Len() == 0 && !waitForPlayers(conn, bus, *c, players)) return 0;

    Player& chosen = players[0];
    writeLine(chosen.JSON());
    while (c->take()) {
        chosen.Refresh();
        writeLine(chosen.JSON());
    }
    return 0;
}

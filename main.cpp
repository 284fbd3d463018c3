// mpris-status: writes the state of one MPRIS media player on the session bus as one JSON line,
// then a fresh line for every properties signal and whenever the chosen player's name changes
// owner, until the bus connection ends.

#include <errno.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/bus_daemon.h"
#include "dbus/connection.h"
#include "dbus/error.h"
#include "inherited_state.h"
#include "player.h"

namespace {

// A player is any bus name that begins so (its short name is cut otherwise: player.cpp), except
// playerctld: a proxy for whichever player it follows, which shows that player twice and fails
// every read while it follows none.
constexpr std::string_view kPlayerNamePrefix = "org.mpris.MediaPlayer2";
constexpr std::string_view kNotAPlayer = "org.mpris.MediaPlayer2.playerctld";
constexpr const char* kMatchRule =
    "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties'";
// What kMatchRule stands for: a signal of this interface, any member, on this path.
constexpr std::string_view kMprisPath = "/org/mpris/MediaPlayer2";
constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Only while no player exists: tells us when one appears, without polling. A match rule cannot
// say "begins with" for a name that goes on without a dot, so the prefix is checked here.
constexpr const char* kAppearRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged'";
constexpr size_t kQueueCapacity = 10;

// The reader of stdout is gone: die by SIGPIPE's default action, whatever we inherited. Safe on
// any thread: the signal raised goes to the thread that raises it.
[[noreturn]] void dieBySigpipe() {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGPIPE);
    ::_exit(2);  // not reached
}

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
        if (errno == EPIPE) dieBySigpipe();
        int err = errno;
        if (done == 0) return;  // none of this line went out: the next line may fare better
        // Part of the line went out: whatever came next would be glued to the fragment.
        throw dbus::Error(dbus::systemErrorText("write /dev/stdout", err));
    }
}

// A bar that goes away must not leave us behind until our next line finds its pipe closed: while
// the connection waits on the bus, it also watches stdout, whose write end reports POLLERR or
// POLLHUP once a pipe's or socket's reading end has closed. A terminal or a file has no reader
// to lose, so they are not watched.
void dieWhenStdoutHangsUp(dbus::Connection& conn) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    conn.watchHangUp(STDOUT_FILENO, [] { dieBySigpipe(); });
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
    return name.substr(0, kPlayerNamePrefix.size()) == kPlayerNamePrefix && name != kNotAPlayer;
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

// A daemon that shuts down drops its connections one by one and may tell us of the player's as
// it goes: then it is the bus that ends, not only the player. True while the daemon answers.
bool busAnswers(const dbus::BusDaemon& bus) {
    try {
        bus.ListNames();
        return true;
    } catch (const dbus::Error&) {
        return false;
    }
}

// The chosen player's leaving (or its name's new owner) comes as the daemon's NameOwnerChanged,
// which makes a refresh like a properties signal: so a player gone is a fatal stop at once, not
// at the next signal from some other player. One that left before the rule was in place (while
// the ordering read the others, say) is never told of, so the daemon is asked once the rule
// holds, and a name without an owner ends us as its departure would in the loop: false when the
// bus is going away, else the refresh's fatal stop (unless a new owner came meanwhile).
bool subscribeToDeparture(const dbus::BusDaemon& bus, Player& chosen) {
    const std::string& name = chosen.player.destination();
    try {
        bus.AddMatch(dbus::BusDaemon::NameOwnerChangedRule(name));
    } catch (const dbus::Error&) {
        // As with the subscription: without the rule the departure shows at the next signal.
    }
    try {
        if (bus.NameHasOwner(name)) return true;
    } catch (const dbus::Error&) {
        // No answer says nothing of the player; an ended connection shows in the loop.
        return true;
    }
    if (!busAnswers(bus)) return false;
    chosen.Refresh();
    return true;
}

enum class Event {
    None,      // nothing our rules stand for
    Changed,   // a properties signal, or the chosen player's name has a new owner
    NameLost,  // the chosen player's name has no owner any more
};

// What a signal is to the event loop. Signals sent to our unique name reach us whatever our match
// rules say, so only what the rules stand for counts.
Event classify(const dbus::Signal& signal, std::string_view chosenName) {
    if (signal.path() == kMprisPath) {
        std::string_view name = signal.name();
        size_t dot = name.rfind('.');
        if (dot != std::string_view::npos && name.substr(0, dot) == kPropertiesInterface)
            return Event::Changed;
    }
    auto change = dbus::BusDaemon::NameOwnerChanged(signal);
    if (!change || change->name != chosenName) return Event::None;
    return change->newOwner.empty() ? Event::NameLost : Event::Changed;
}

// No player yet: wait for one to appear, then discover and order again, and subscribe to the
// chosen one's departure while the rule for any name still holds, so no leaving falls between.
// Returns false when the connection ends, or the bus goes away, first.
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
    if (!subscribeToDeparture(bus, players[0])) return false;
    try {
        bus.RemoveMatch(kAppearRule);
    } catch (const dbus::Error&) {
        // The loop ignores the other names' changes; it notices a real end itself.
    }
    return true;
}

}  // namespace

int main() {
    std::set_terminate(panic);
    resetInheritedState();

    std::shared_ptr<dbus::Connection> conn = dbus::Connection::sessionBus();
    dieWhenStdoutHangsUp(*conn);
    dbus::BusDaemon bus(conn);

    Players players = discover(conn, bus);

    // Before the subscription, so that a signal read with its reply is queued, not dropped.
    std::shared_ptr<dbus::SignalQueue> c = conn->registerSignalQueue(kQueueCapacity);
    try {
        bus.AddMatch(kMatchRule);
    } catch (const dbus::Error&) {
        // The reply is awaited but not examined: a refused rule only means no further lines. A
        // connection that ended here has closed the queue, and we stop as at the end.
    }

    if (players.Len() == 0) {
        if (!waitForPlayers(conn, bus, *c, players)) return 0;
    } else if (!subscribeToDeparture(bus, players[0])) {
        return 0;
    }

    Player& chosen = players[0];
    const std::string chosenName = chosen.player.destination();
    writeLine(chosen.JSON());
    while (std::optional<dbus::Signal> signal = c->take()) {
        Event event = classify(*signal, chosenName);
        if (event == Event::None) continue;
        // The bus going away ends us as it does while we wait; a player gone is a fatal stop,
        // which the refresh makes with the daemon's text (unless a new owner came meanwhile).
        if (event == Event::NameLost && !busAnswers(bus)) return 0;
        chosen.Refresh();
        writeLine(chosen.JSON());
    }
    return 0;
}

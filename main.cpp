// mpris-status: writes the state of one MPRIS media player on the session bus as one JSON line,
// then a fresh line for every properties signal and whenever the chosen player's name changes
// owner, until the bus connection ends.

#include <errno.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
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
#include "mpris.h"
#include "player.h"
#include "status_line.h"

namespace {

// A player is any bus name that begins with the MPRIS prefix (its short name is cut otherwise:
// player.cpp), except playerctld: a proxy for whichever player it follows, which shows that
// player twice and fails every read while it follows none.
constexpr std::string_view kNotAPlayer = "org.mpris.MediaPlayer2.playerctld";

// Every properties signal on the MPRIS path, from any sender and of any member:
// "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties'".
dbus::MatchRule PropertiesRule() {
    dbus::MatchRule rule;
    rule.path = mpris::kObjectPath;
    rule.interface = mpris::kPropertiesInterface;
    return rule;
}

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

// Writes what it can of `text` without waiting: the bytes written, or -1 with errno set. A file
// or terminal cannot say (EOPNOTSUPP), nor can a kernel before 4.14.
ssize_t writeNow(std::string_view text) {
    iovec iov{const_cast<char*>(text.data()), text.size()};
    for (;;) {
        ssize_t n = ::pwritev2(STDOUT_FILENO, &iov, 1, -1, RWF_NOWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Blocks until the bar takes it all: so only away from the connection, whose reader thread reads
// the bus meanwhile.
void writeAll(const dbus::Connection::Away&, std::string_view text) {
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

// The line, which ends in its newline, in one write request, so the bar never sees half a line. A
// line that the bar's pipe takes at once costs nothing more; one that would wait (a bar slow to
// read, or a stdout that cannot say) is written away from the connection, so that its reader
// thread reads the bus while this thread waits.
void writeLine(dbus::Connection& conn, std::string_view line) {
    ssize_t n = writeNow(line);
    if (n == static_cast<ssize_t>(line.size())) return;
    if (n < 0 && errno == EPIPE) dieBySigpipe();
    dbus::Connection::Away away(conn);
    writeAll(away, line.substr(n > 0 ? static_cast<size_t>(n) : 0));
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
    return name.substr(0, mpris::kNamePrefix.size()) == mpris::kNamePrefix && name != kNotAPlayer;
}

// Whether the daemon's rule for the MPRIS namespace covers a player name: the prefix alone, or
// the prefix, a dot and more. One that goes on without a dot ("org.mpris.MediaPlayer2demo") is a
// player all the same, but its changes of owner need a rule of their own.
bool inNamespace(std::string_view playerName) {
    return playerName.size() == mpris::kNamePrefix.size() ||
           playerName[mpris::kNamePrefix.size()] == '.';
}

// Asks the daemon to route what `rule` stands for: true once it does, false when it refused (a
// rule it will not take only means fewer lines). A call with no reply in time, or never sent, is
// the fatal stop that names whom it waited for, as for every other call: the program must not go
// on blind to what the rule stands for. A connection that ended here has closed the queue; the
// next call or take tells of it.
bool addMatch(const dbus::Connection& conn, const dbus::BusDaemon& bus,
              const dbus::MatchRule& rule) {
    try {
        bus.AddMatch(rule);
        return true;
    } catch (const dbus::Error& e) {
        if (e.errorName().empty() && !conn.ended()) throw;
        return false;
    }
}

// The daemon no longer routes what `rule` stands for, which the connection no longer keeps
// already; a refusal (a rule it did not have) changes nothing. Fails as addMatch does.
void removeMatch(const dbus::Connection& conn, const dbus::BusDaemon& bus,
                 const dbus::MatchRule& rule) {
    try {
        bus.RemoveMatch(rule);
    } catch (const dbus::Error& e) {
        if (e.errorName().empty() && !conn.ended()) throw;
    }
}

// Subscribes to `rule`: matched here first, so that nothing the daemon routes once it has the
// rule is dropped.
std::shared_ptr<const dbus::MatchRule> subscribe(dbus::Connection& conn, const dbus::BusDaemon& bus,
                                                 dbus::MatchRule rule) {
    auto subscribed = conn.subscribe(std::move(rule));
    addMatch(conn, bus, *subscribed);
    return subscribed;
}

// The rules for the names' changes of owner. While the program chooses they stand for every
// player name: the namespace's, and one for each name outside it. Once it has chosen, only the
// chosen name's changes are news, so only its rule is kept: other players' churn (a browser that
// takes and drops its name as playback starts and stops, a program that does it in a loop) must
// neither take memory nor wake the program for as long as it runs.
class OwnerRules {
  public:
    OwnerRules(dbus::Connection& conn, const dbus::BusDaemon& bus) : conn_(conn), bus_(bus) {}

    void add(dbus::MatchRule rule) { rules_.push_back(subscribe(conn_, bus_, std::move(rule))); }

    // The connection keeps the chosen name's changes only, from now on: sends nothing, so it
    // may come before the first line.
    void keepOnly(std::string_view chosenName) {
        for (const auto& rule : rules_)
            if (rule->arg0 == chosenName) chosen_ = rule;
        if (!chosen_) {
            chosen_ = conn_.subscribe(dbus::BusDaemon::NameOwnerChangedRule(chosenName));
            chosenIsNew_ = true;
        }
        for (const auto& rule : rules_)
            if (rule != chosen_) conn_.unsubscribe(rule);
    }

    // The daemon's rules follow: the chosen name's is added before the others go, so that no
    // change of it is missed meanwhile. Should the daemon refuse it, the wide rule stays, and
    // the connection goes on dropping the other names' changes as they come.
    void narrowTheDaemons() {
        assert(chosen_ && "keepOnly names the chosen name first");
        if (chosenIsNew_ && !addMatch(conn_, bus_, *chosen_)) return;
        for (const auto& rule : rules_)
            if (rule != chosen_) removeMatch(conn_, bus_, *rule);
        rules_.clear();
    }

  private:
    dbus::Connection& conn_;
    const dbus::BusDaemon& bus_;
    std::vector<std::shared_ptr<const dbus::MatchRule>> rules_;
    std::shared_ptr<const dbus::MatchRule> chosen_;
    bool chosenIsNew_ = false;
};

// The players on the bus, ordered. Each name's changes of owner are subscribed to before its
// first read (the namespace's rule is in place before the list is asked for; a name outside it
// gets its own here), so whatever becomes of a player after a read of it is in the queue: a
// departure or a new owner during the ordering is handled as one after it. A name gone before
// its rule fails its reads.
Players discover(const std::shared_ptr<dbus::Connection>& conn, const dbus::BusDaemon& bus,
                 OwnerRules& ownerRules) {
    Players players;
    for (const std::string& name : bus.ListNames()) {
        if (!isPlayerName(name)) continue;
        if (!inNamespace(name)) ownerRules.add(dbus::BusDaemon::NameOwnerChangedRule(name));
        players.Append(NewPlayer(conn, name));
    }
    Order(players);
    return players;
}

// True for a NameOwnerChanged that gives a player name an owner.
bool playerAppeared(const dbus::Signal& signal) {
    const auto& change = signal.ownerChange();
    return change && isPlayerName(change->name) && !change->newOwner.empty();
}

// The players, ordered; with none on the bus, waits for one to appear, without polling. Empty
// only when the bus ended the connection meanwhile.
Players choose(const std::shared_ptr<dbus::Connection>& conn, const dbus::BusDaemon& bus,
               dbus::SignalQueue& queue, OwnerRules& ownerRules) {
    Players players = discover(conn, bus, ownerRules);
    if (players.Len() > 0) return players;
    // A match rule cannot say "begins with" for a name that goes on without a dot, so while we
    // wait every name's changes come, and the connection keeps only those that begin with the
    // prefix (not the unique names of every peer that connects and goes). One such player may
    // have come before this rule: look once more.
    dbus::MatchRule anyPlayer = dbus::BusDaemon::AnyNameOwnerChangedRule();
    anyPlayer.arg0prefix = mpris::kNamePrefix;
    auto anyName = subscribe(*conn, bus, std::move(anyPlayer));
    players = discover(conn, bus, ownerRules);
    while (players.Len() == 0) {
        std::optional<dbus::Signal> signal = queue.take();
        if (!signal) return players;
        if (playerAppeared(*signal)) players = discover(conn, bus, ownerRules);
    }
    conn->unsubscribe(anyName);
    removeMatch(*conn, bus, *anyName);
    return players;
}

enum class Event {
    None,      // nothing our rules stand for
    Changed,   // a properties signal, or the chosen player's name has a new owner
    NameLost,  // the chosen player's name has no owner any more
};

// What a signal is to the event loop: a properties signal, or the daemon's word about the chosen
// name. The connection keeps only what one of our rules stands for.
Event classify(const dbus::Signal& signal, const std::shared_ptr<const dbus::MatchRule>& properties,
               std::string_view chosenName) {
    if (signal.rule() == properties) return Event::Changed;
    const auto& change = signal.ownerChange();
    if (!change || change->name != chosenName) return Event::None;
    return change->newOwner.empty() ? Event::NameLost : Event::Changed;
}

// A daemon that shuts down drops its connections one by one and may tell us of the player's as
// it goes: then it is the bus that ends, not only the player. False once the connection has
// ended, whose queue's take then tells how; any other failure, a call that got no reply in time
// among them, is a fatal stop of its own.
bool busAnswers(const dbus::Connection& conn, const dbus::BusDaemon& bus) {
    try {
        bus.ListNames();
        return true;
    } catch (const dbus::Error&) {
        if (conn.ended()) return false;
        throw;
    }
}

}  // namespace

int main() {
    std::set_terminate(panic);
    resetInheritedState();

    std::shared_ptr<dbus::Connection> conn = dbus::Connection::sessionBus();
    dieWhenStdoutHangsUp(*conn);
    dbus::BusDaemon bus(conn);

    // Subscribed before anything is read: every change after a read comes as a signal, which
    // waits in the queue until the first line is out.
    std::shared_ptr<dbus::SignalQueue> signals = conn->registerSignalQueue();
    auto properties = subscribe(*conn, bus, PropertiesRule());
    OwnerRules ownerRules(*conn, bus);
    ownerRules.add(dbus::BusDaemon::NamespaceOwnerChangedRule(mpris::kNamePrefix));

    Players players = choose(conn, bus, *signals, ownerRules);
    if (players.Len() == 0) return 0;

    Player& chosen = players[0];
    const std::string chosenName = chosen.player.destination();
    ownerRules.keepOnly(chosenName);
    // The chosen player's leaving makes a refresh like any change, so a player gone is a fatal
    // stop at once, with the daemon's text (unless a new owner came meanwhile). The bus going
    // away ends us as it does while we wait: what is queued no longer matters, and the take says
    // how the connection ended. False for that end.
    auto follow = [&](Event event) {
        if (event == Event::NameLost && !busAnswers(*conn, bus)) {
            while (signals->take()) {
            }
            return false;
        }
        // The chosen player runs: a refresh that would have the daemon start it would bring
        // back a player the user has just closed.
        chosen.Refresh(AutoStart::Never);
        return true;
    };
    // The chosen name changed owner while we chose: what was read may be of a player that is
    // gone. Read it again first, so that a gone player is never shown and a new instance's first
    // line is its own; the news still gives its line after the first, as any signal does.
    const auto news = signals->ownerNewsOf(chosenName);
    if (news != dbus::SignalQueue::OwnerNews::None &&
        !follow(news == dbus::SignalQueue::OwnerNews::Lost ? Event::NameLost : Event::Changed))
        return 0;
    StatusLine line;
    writeLine(*conn, line.Of(chosen));
    // After the first line, which must not wait for it; meanwhile the connection drops the other
    // names' changes as they come.
    ownerRules.narrowTheDaemons();
    while (std::optional<dbus::Signal> signal = signals->take()) {
        Event event = classify(*signal, properties, chosenName);
        if (event == Event::None) continue;
        if (!follow(event)) return 0;
        writeLine(*conn, line.Of(chosen));
    }
    return 0;
}

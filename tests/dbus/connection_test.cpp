// The connection against a real dbus-daemon of the test's own, with dbus-send, gdbus and a
// python3-dbus player as the independent peers.

#include "dbus/connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "dbus/bus_daemon.h"
#include "dbus/error.h"
#include "dbus/object.h"
#include "harness/build_config.h"
#include "harness/fixture.h"
#include "harness/hostile_bus.h"
#include "harness/private_bus.h"
#include "harness/process.h"
#include "object_calls.h"
#include "on_a_bus.h"

namespace {

using harness::BusOptions;
using harness::FixturePlayer;
using harness::PrivateBus;
using harness::Process;
using harness::ProcessOptions;
using namespace std::chrono_literals;

// The connection's own room: calls, signals, peers' calls, the end.
class Connection : public OnABus {};

// Runs a command to its end and returns its exit status. The output is read after the exit and
// appended to what `out` already holds, with a newline put back after each line; with a null `out`
// it is left unread.
harness::ExitStatus runTool(std::vector<std::string> argv, std::string* out = nullptr) {
    ProcessOptions options;
    options.argv = std::move(argv);
    Process tool(options);
    harness::ExitStatus status = tool.waitExit();
    if (out) {
        for (auto& line : tool.readAvailableLines()) *out += line + "\n";
    }
    return status;
}

// Subscribes conn to every Properties signal on the bus.
std::shared_ptr<const dbus::MatchRule> matchPropertiesSignals(
    const std::shared_ptr<dbus::Connection>& conn) {
    dbus::MatchRule rule;
    rule.interface = "org.freedesktop.DBus.Properties";
    // Subscribing comes before AddMatch: once the daemon knows the rule it may send a matching
    // signal at any moment, and the connection must by then have a rule to keep it under.
    auto subscribed = conn->subscribe(rule);
    dbus::BusDaemon(conn).AddMatch(*subscribed);
    // Tests compare this pointer with a taken signal's rule(), which tells them which subscription
    // the signal was kept for.
    return subscribed;
}

// Besides giving the names, this serves as a plain round trip to the daemon, which fails by
// throwing once the connection has ended.
std::vector<std::string> listNames(const std::shared_ptr<dbus::Connection>& conn) {
    return dbus::BusDaemon(conn).ListNames();
}

TEST(ConnectionOpening, ConnectsOverUnixPathAndAbstractAndGreets) {
    // TCP transports, which authenticate by cookie, have tests of their own.
    for (std::string listen : {"unix:path=@DIR@/bus", "unix:abstract=mpris-status-test-@PID@"}) {
        SCOPED_TRACE(listen);
        // An abstract socket has no directory of its own to keep it apart, so the process id goes
        // into its name and test processes running at once do not collide. The 5 is the length of
        // the placeholder; the path form has none and passes through unchanged.
        size_t at = listen.find("@PID@");
        if (at != std::string::npos) listen.replace(at, 5, std::to_string(::getpid()));
        BusOptions options;
        options.listen = listen;
        PrivateBus bus(options);
        auto conn = dbus::Connection::open(bus.address());
        // rfind with position 0 can match just at the start, so this checks for the leading colon
        // that marks a unique name.
        EXPECT_EQ(conn->uniqueName().rfind(":", 0), 0u) << conn->uniqueName();
        auto names = listNames(conn);
        // The daemon listing our own unique name shows that the greeting was completed, not merely
        // that the socket connected.
        EXPECT_NE(std::find(names.begin(), names.end(), conn->uniqueName()), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "org.freedesktop.DBus"), names.end());
    }
}

TEST_F(Connection, ErrorReplyTextIsItsMessageAndPropertiesAreRead) {
    try {
        // No process owns this name, so the daemon itself sends the error reply, and the
        // exception's text must equal the message in it.
        conn->call("org.example.Nobody", "/", "org.example.Iface.Method", 0);
        FAIL() << "call to a missing name succeeded";
    } catch (const dbus::Error& e) {
        EXPECT_EQ(e.what(), harness::noOwnerText("org.example.Nobody"));
    }
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo");
    dbus::BusObject object(conn, "org.mpris.MediaPlayer2.demo", "/org/mpris/MediaPlayer2");
    wiretest::Property status =
        wiretest::getProperty(object, "org.mpris.MediaPlayer2.Player.PlaybackStatus");
    EXPECT_EQ(status.value.readString(), "Paused");
    wiretest::Property metadata =
        wiretest::getProperty(object, "org.mpris.MediaPlayer2.Player.Metadata");
    EXPECT_EQ(metadata.value.peekSignature(), "a{sv}");
    EXPECT_THROW(wiretest::getProperty(object, "org.mpris.MediaPlayer2.Player.NoSuchThing"),
                 dbus::Error);
    // The names above part into an interface and a property at the last dot; this one has no dot
    // to part at.
    EXPECT_THROW(wiretest::getProperty(object, "NoDot"), dbus::Error);
}

TEST_F(Connection, EverySignalOfABurstThatARuleStandsForReachesTheQueue) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.burst");
    auto queue = conn->registerSignalQueue();
    auto properties = matchPropertiesSignals(conn);
    // 5000 signals are waited for during at most 200 rounds of 10 ms, about two seconds of sleep.
    // A signal that was lost then shows as a wrong size rather than as a take that never returns.
    constexpr int kSignals = 5000;
    ASSERT_TRUE(player.emit(kSignals));
    // Nothing was taken while the player sent: the whole burst waits, as one entry.
    for (int i = 0; i < 200 && queue->size() < kSignals; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queue->size(), static_cast<size_t>(kSignals));
    EXPECT_EQ(queue->entries(), 1u);
    for (int i = 0; i < kSignals; ++i) {
        auto signal = queue->take();
        ASSERT_TRUE(signal) << "lost at " << i;
        // Equality here is of pointers: the signal must name the very rule object that subscribe
        // returned, not one with equal text.
        ASSERT_EQ(signal->rule(), properties);
    }
    EXPECT_EQ(queue->size(), 0u);
    // Sent to our unique name, a signal reaches us whatever our rules say: only what one of them
    // stands for is kept. dbus-send's of another interface is not; of any member, it is.
    ASSERT_TRUE(harness::dbusSend(bus, {"--type=signal", "--dest=" + conn->uniqueName(),
                                        "/org/mpris/MediaPlayer2", "org.example.Other.Changed"}));
    ASSERT_TRUE(harness::dbusSend(bus, {"--type=signal", "/org/mpris/MediaPlayer2",
                                        "org.freedesktop.DBus.Properties.Anything", "string:x"}));
    // Had the signal of the other interface been kept, it would sit in the queue ahead of this one
    // or still be counted afterwards, so the rule check and the final size of 0 together show that
    // it was dropped.
    auto signal = queue->take();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->rule(), properties);
    EXPECT_FALSE(signal->ownerChange());
    EXPECT_EQ(queue->size(), 0u);
}

TEST_F(Connection, TheDaemonsNameOwnerChangedKeepsItsThreeNames) {
    auto queue = conn->registerSignalQueue();
    dbus::BusDaemon daemon(conn);
    auto owners = conn->subscribe(dbus::BusDaemon::NameOwnerChangedRule("org.example.Watched"));
    daemon.AddMatch(*owners);
    // Kept outside the block because the loss is checked after the player is gone: the old owner
    // reported then must be the new owner reported at the gain.
    std::string owner;
    {
        // The player's lifetime drives both signals: the name is gained as it starts and lost when
        // the block ends and destroys it.
        FixturePlayer player(bus, "org.example.Watched");
        auto gained = queue->take();
        // An assertion, as the lines below dereference both the signal and its owner change.
        ASSERT_TRUE(gained && gained->ownerChange());
        EXPECT_EQ(gained->rule(), owners);
        EXPECT_EQ(gained->ownerChange()->name, "org.example.Watched");
        EXPECT_EQ(gained->ownerChange()->oldOwner, "");
        owner = gained->ownerChange()->newOwner;
        EXPECT_EQ(owner.rfind(":", 0), 0u);
        EXPECT_TRUE(wiretest::nameHasOwner(conn, "org.example.Watched"));
    }
    // take waits for the signal, so no sleep is needed between the player's end and the daemon's
    // report of it.
    auto lost = queue->take();
    ASSERT_TRUE(lost && lost->ownerChange());
    EXPECT_EQ(lost->ownerChange()->oldOwner, owner);
    EXPECT_EQ(lost->ownerChange()->newOwner, "");
    EXPECT_FALSE(wiretest::nameHasOwner(conn, "org.example.Watched"));
}

TEST_F(Connection, AnswersPeerAndIntrospectionCalls) {
    // This thread is busy waiting for dbus-send, not calling on the connection, so the answer has
    // to come from the connection's own thread.
    EXPECT_TRUE(harness::dbusSend(bus, {"--print-reply", "--dest=" + conn->uniqueName(),
                                        "/any/path", "org.freedesktop.DBus.Peer.Ping"}));
    auto machineId = harness::dbusSend(bus, {"--print-reply", "--dest=" + conn->uniqueName(), "/",
                                             "org.freedesktop.DBus.Peer.GetMachineId"});
    EXPECT_TRUE(machineId);
    EXPECT_NE(machineId.value_or("").find("string \""), std::string::npos)
        << machineId.value_or("");
    std::string out;
    EXPECT_TRUE(runTool({harness::config::kGdbus, "introspect", "--address", bus.address(),
                         "--dest", conn->uniqueName(), "--object-path", "/org/mpris/MediaPlayer2"},
                        &out)
                    .isExit(0));
    EXPECT_NE(out.find("node /org/mpris/MediaPlayer2"), std::string::npos) << out;
    // The two errors are told apart by how far the lookup gets: the first call names an interface
    // that is not there, the second a known interface with no such method.
    for (auto [method, error] : std::vector<std::pair<std::string, std::string>>{
             {"org.example.Other.Method", "org.freedesktop.DBus.Error.UnknownInterface"},
             {"org.freedesktop.DBus.Peer.Nothing", "org.freedesktop.DBus.Error.UnknownMethod"}}) {
        // Started directly instead of through runTool, since dbus-send prints the error's name to
        // stderr, which runTool does not hand back.
        ProcessOptions options;
        options.argv = {harness::config::kDbusSend,
                        "--bus=" + bus.address(),
                        "--print-reply",
                        "--dest=" + conn->uniqueName(),
                        "/",
                        method};
        Process tool(options);
        EXPECT_FALSE(tool.waitExit().isExit(0));
        EXPECT_NE(tool.readAllStderr().find(error), std::string::npos) << method;
    }
}

TEST(ConnectionSending, ABurstOfPingsThroughTheDaemonIsAnsweredInFull) {
    // Faster than the socket takes the answers one by one: they wait in the queue. The session
    // bus's own limit of calls waiting for replies (session.conf): at dbus-daemon's built-in 128
    // the daemon itself refuses a burst that outruns the answers.
    PrivateBus bus(BusOptions{.limits = {{"max_replies_per_connection", "50000"}}});
    auto conn = dbus::Connection::open(bus.address());
    harness::PingPeer peer(bus);
    // Even if all 20000 pings were outstanding at once they would stay below the limit of 50000,
    // so a smaller count means lost answers, not calls the daemon refused.
    EXPECT_EQ(peer.ping(conn->uniqueName(), 20000), 20000);
}

TEST_F(Connection, DaemonGoneWhileIdleClosesTheQueueAndLaterCallsFail) {
    listNames(conn);
    auto queue = conn->registerSignalQueue();
    bus.kill(SIGKILL);
    bus.waitExit();
    // take would wait on an open queue that is empty; coming back with nothing shows that the
    // daemon's death closed it.
    EXPECT_FALSE(queue->take());
    EXPECT_TRUE(conn->ended());
    try {
        listNames(conn);
        FAIL() << "call after the end succeeded";
    } catch (const dbus::Error& e) {
        // A call begun after the end gets this text even though the daemon died; a call already
        // waiting at that moment gets EOF instead, as a later test checks.
        EXPECT_STREQ(e.what(), "dbus: connection closed by user");
    }
    // A queue registered after the end is closed at once.
    EXPECT_FALSE(conn->registerSignalQueue()->take());
}

TEST_F(Connection, SignalsQueuedAtTheEndCanStillBeTaken) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.q");
    auto queue = conn->registerSignalQueue();
    matchPropertiesSignals(conn);
    ASSERT_TRUE(player.emit(25));
    // The signals reach us before the daemon's end does: wait until the last is in.
    for (int i = 0; i < 200 && queue->size() < 25; ++i) std::this_thread::sleep_for(10ms);
    bus.kill(SIGKILL);
    bus.waitExit();
    // The loop ends because the queue is closed: take first hands out what was queued and comes
    // back empty after the last of it.
    int taken = 0;
    while (queue->take()) ++taken;
    EXPECT_EQ(taken, 25);
}

TEST_F(Connection, CallWaitingWhenTheDaemonDiesFailsWithEof) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.frozen");
    // A stopped player never answers, so the call is still waiting when the daemon goes.
    ::kill(player.process().pid(), SIGSTOP);
    dbus::BusObject object(conn, "org.mpris.MediaPlayer2.frozen", "/org/mpris/MediaPlayer2");
    auto result = std::async(std::launch::async, [&] {
        try {
            wiretest::getProperty(object, "org.mpris.MediaPlayer2.Player.PlaybackStatus");
            return std::string("no error");
        } catch (const dbus::Error& e) {
            return std::string(e.what());
        }
    });
    // Still not ready after 300 ms, the call is taken to be waiting for its reply, so the kill
    // below meets a pending call and not one yet to be made.
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    bus.kill(SIGKILL);
    bus.waitExit();
    // The bounded wait comes before get(), which would block without limit if the daemon's death
    // failed to wake the call.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "EOF");
    ::kill(player.process().pid(), SIGCONT);
}

TEST_F(Connection, ClosedByUserFailsWaitingAndLaterCalls) {
    listNames(conn);  // past NameAcquired, as above
    auto queue = conn->registerSignalQueue();
    // Closing by hand must have the same effects as losing the daemon, here with the daemon still
    // running: the queue gives nothing more and a new call throws.
    conn->close();
    EXPECT_FALSE(queue->take());
    EXPECT_THROW(listNames(conn), dbus::Error);
}

}  // namespace

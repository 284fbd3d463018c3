// The connection against a real dbus-daemon of the test's own, with dbus-send, gdbus and a
// python3-dbus player as the independent peers.

#include "dbus/connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "dbus/error.h"
#include "dbus/object.h"
#include "harness/build_config.h"
#include "harness/fixture.h"
#include "harness/private_bus.h"
#include "harness/process.h"

namespace {

using harness::BusOptions;
using harness::FixturePlayer;
using harness::PrivateBus;
using harness::Process;
using harness::ProcessOptions;
using namespace std::chrono_literals;

const char* kBus = "org.freedesktop.DBus";
const char* kBusPath = "/org/freedesktop/DBus";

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
void matchPropertiesSignals(dbus::Connection& conn) {
    conn.call(kBus, kBusPath, "org.freedesktop.DBus.AddMatch", 0,
              {dbus::Value::string("type='signal',interface='org.freedesktop.DBus.Properties'")});
}

std::vector<std::string> listNames(dbus::Connection& conn) {
    auto reply = conn.call(kBus, kBusPath, "org.freedesktop.DBus.ListNames", 0);
    EXPECT_EQ(reply.size(), 1u);
    std::vector<std::string> names;
    for (auto& v : reply.at(0).elements()) names.push_back(v.asString());
    return names;
}

TEST(Connection, ConnectsOverUnixPathAndAbstractAndGreets) {
    // TCP transports, which authenticate by cookie, have tests of their own.
    for (std::string listen : {"unix:path=@DIR@/bus", "unix:abstract=mpris-status-test-@PID@"}) {
        SCOPED_TRACE(listen);
        size_t at = listen.find("@PID@");
        if (at != std::string::npos) listen.replace(at, 5, std::to_string(::getpid()));
        BusOptions options;
        options.listen = listen;
        PrivateBus bus(options);
        auto conn = dbus::Connection::open(bus.address());
        EXPECT_EQ(conn->uniqueName().rfind(":", 0), 0u) << conn->uniqueName();
        auto names = listNames(*conn);
        EXPECT_NE(std::find(names.begin(), names.end(), conn->uniqueName()), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "org.freedesktop.DBus"), names.end());
    }
}

TEST(Connection, ErrorReplyTextIsItsMessageAndPropertiesAreRead) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
    try {
        conn->call("org.example.Nobody", "/", "org.example.Iface.Method", 0);
        FAIL() << "call to a missing name succeeded";
    } catch (const dbus::Error& e) {
        EXPECT_EQ(e.what(), harness::noOwnerText("org.example.Nobody"));
    }
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo");
    dbus::BusObject object(conn, "org.mpris.MediaPlayer2.demo", "/org/mpris/MediaPlayer2");
    dbus::Value status = object.getProperty("org.mpris.MediaPlayer2.Player.PlaybackStatus");
    EXPECT_EQ(status.signature(), "s");
    dbus::Value metadata = object.getProperty("org.mpris.MediaPlayer2.Player.Metadata");
    EXPECT_EQ(metadata.signature(), "a{sv}");
    EXPECT_THROW(object.getProperty("org.mpris.MediaPlayer2.Player.NoSuchThing"), dbus::Error);
    EXPECT_THROW(object.getProperty("NoDot"), dbus::Error);
}

TEST(Connection, EverySignalOfABurstReachesTheQueueInOrder) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.burst");
    matchPropertiesSignals(*conn);
    auto queue = conn->registerSignalQueue(10);
    constexpr int kSignals = 5000;
    ASSERT_TRUE(player.emit(kSignals));
    // Nothing was taken while the player sent: the queue held 10 and the rest waited behind.
    for (int i = 0; i < kSignals; ++i) {
        auto signal = queue->take();
        ASSERT_TRUE(signal) << "lost at " << i;
        ASSERT_EQ(signal->name(), "org.freedesktop.DBus.Properties.PropertiesChanged");
        ASSERT_EQ(signal->path(), "/org/mpris/MediaPlayer2");
    }
    EXPECT_EQ(queue->size() + queue->backlog(), 0u);
    // dbus-send's signals arrive too, whatever the member.
    ASSERT_TRUE(harness::dbusSend(bus, {"--type=signal", "/org/mpris/MediaPlayer2",
                                        "org.freedesktop.DBus.Properties.Anything", "string:x"}));
    auto signal = queue->take();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->name(), "org.freedesktop.DBus.Properties.Anything");
    EXPECT_EQ(signal->signature(), "s");
    EXPECT_FALSE(signal->sender().empty());
}

TEST(Connection, AnswersPeerAndIntrospectionCalls) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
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
    for (auto [method, error] : std::vector<std::pair<std::string, std::string>>{
             {"org.example.Other.Method", "org.freedesktop.DBus.Error.UnknownInterface"},
             {"org.freedesktop.DBus.Peer.Nothing", "org.freedesktop.DBus.Error.UnknownMethod"}}) {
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

TEST(Connection, DaemonGoneWhileIdleClosesTheQueueAndLaterCallsFail) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
    // The daemon sends NameAcquired just after Hello's reply; a queue registered before it is
    // read would take it. A call's reply comes after it, so it has been read by then.
    listNames(*conn);
    auto queue = conn->registerSignalQueue(10);
    bus.kill(SIGKILL);
    bus.waitExit();
    EXPECT_FALSE(queue->take());
    EXPECT_TRUE(conn->ended());
    try {
        listNames(*conn);
        FAIL() << "call after the end succeeded";
    } catch (const dbus::Error& e) {
        EXPECT_STREQ(e.what(), "dbus: connection closed by user");
    }
    // A queue registered after the end is closed at once.
    EXPECT_FALSE(conn->registerSignalQueue(10)->take());
}

TEST(Connection, SignalsQueuedAtTheEndCanStillBeTaken) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.q");
    matchPropertiesSignals(*conn);
    auto queue = conn->registerSignalQueue(10);
    ASSERT_TRUE(player.emit(25));
    // The signals reach us before the daemon's end does: wait until the last is in.
    for (int i = 0; i < 200 && queue->size() + queue->backlog() < 25; ++i)
        std::this_thread::sleep_for(10ms);
    bus.kill(SIGKILL);
    bus.waitExit();
    int taken = 0;
    while (queue->take()) ++taken;
    EXPECT_EQ(taken, 25);
}

TEST(Connection, CallWaitingWhenTheDaemonDiesFailsWithEof) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.frozen");
    // A stopped player never answers, so the call is still waiting when the daemon goes.
    ::kill(player.process().pid(), SIGSTOP);
    dbus::BusObject object(conn, "org.mpris.MediaPlayer2.frozen", "/org/mpris/MediaPlayer2");
    auto result = std::async(std::launch::async, [&] {
        try {
            object.getProperty("org.mpris.MediaPlayer2.Player.PlaybackStatus");
            return std::string("no error");
        } catch (const dbus::Error& e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    bus.kill(SIGKILL);
    bus.waitExit();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "EOF");
    ::kill(player.process().pid(), SIGCONT);
}

TEST(Connection, ClosedByUserFailsWaitingAndLaterCalls) {
    PrivateBus bus;
    auto conn = dbus::Connection::open(bus.address());
    listNames(*conn);  // past NameAcquired, as above
    auto queue = conn->registerSignalQueue(10);
    conn->close();
    EXPECT_FALSE(queue->take());
    EXPECT_THROW(listNames(*conn), dbus::Error);
}

}  // namespace

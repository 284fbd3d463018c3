// How the real binary ends: a fatal stop when the chosen player is gone or unreadable, the orderly
// end when the bus goes away while it waits, and death by SIGPIPE when its reader goes away.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "harness/fixture.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{700};

PlayerState state(const char* status) {
    return {String(status), Track{"T", "Al", {"A"}, {}}.toValue(), {}};
}

// The error text dbus-daemon gives for a call to a name that has no owner and no service file.
std::string noOwnerText(const std::string& name) {
    return "The name " + name + " was not provided by any .service files";
}

enum class Leave { ReleaseName, Quit };

void PrintTo(Leave l, std::ostream* os) {
    *os << (l == Leave::ReleaseName ? "release" : "quit");
}

class ChosenPlayerLeaves : public ::testing::TestWithParam<Leave> {};

// The next signal, from the remaining player, makes the refresh fail with the daemon's error.
TEST_P(ChosenPlayerLeaves, NextSignalIsAFatalStopWithTheDaemonsText) {
    PrivateBus bus;
    auto chosen =
        std::make_unique<FixturePlayer>(bus, "org.mpris.MediaPlayer2.chosen", state("Playing"));
    FixturePlayer other(bus, "org.mpris.MediaPlayer2.other", state("Paused"));
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(true, "A", "Al", "T", "chosen"));

    if (GetParam() == Leave::ReleaseName) {
        ASSERT_TRUE(chosen->releaseName());
    } else {
        chosen->quit();
        chosen.reset();
    }
    // The program sees the departure only at the next refresh: no line, no exit before it.
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();

    ASSERT_TRUE(other.emit());
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt) << "a line for the failed refresh";
    EXPECT_EQ(status.pendingOutput(), "");
    std::string err = status.readAllStderr();
    EXPECT_EQ(panicLine(err), "panic: " + noOwnerText("org.mpris.MediaPlayer2.chosen") + "\n\n")
        << err;
    EXPECT_GT(err.size(), err.find("\n\n") + 2) << "no trace after the blank line";
}

INSTANTIATE_TEST_SUITE_P(Ways, ChosenPlayerLeaves,
                         ::testing::Values(Leave::ReleaseName, Leave::Quit), [](const auto& info) {
                             return info.param == Leave::ReleaseName ? "ReleaseName" : "Quit";
                         });

// A player whose playback status cannot be read stops the start-up before any line.
TEST(FatalStop, UnreadableStatusAtStartup) {
    PrivateBus bus;
    FixturePlayer good(bus, "org.mpris.MediaPlayer2.good", state("Playing"));
    PlayerState broken = state("Paused");
    broken.errors = {{"PlaybackStatus", {"org.example.Error.Broken", "status is broken"}}};
    FixturePlayer bad(bus, "org.mpris.MediaPlayer2.bad", broken);
    Process status = startStatus(bus);
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
    EXPECT_EQ(status.pendingOutput(), "");
    std::string err = status.readAllStderr();
    EXPECT_EQ(err.rfind("panic: status is broken\n\n", 0), 0u) << err;
}

// The daemon goes away while the program waits on an empty queue: exit 0, nothing more written.
TEST(OrderlyEnd, DaemonGoneWhileIdle) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        PrivateBus bus;
        FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", state("Paused"));
        Process status = startStatus(bus);
        ASSERT_EQ(status.readLine(), statusLine(false, "A", "Al", "T", "demo"));
        EXPECT_EQ(status.readLine(300ms), std::nullopt);
        bus.kill(sig);
        EXPECT_TRUE(status.waitExit().isExit(0)) << status.waitExit();
        EXPECT_EQ(status.readLine(0ms), std::nullopt);
        EXPECT_EQ(status.pendingOutput(), "");
        EXPECT_EQ(status.readAllStderr(), "");
    }
}

class Sigpipe : public ::testing::TestWithParam<bool> {};

// The reader of stdout goes away: the next line's write ends the process by SIGPIPE, also when it
// was started with SIGPIPE ignored.
TEST_P(Sigpipe, NextWriteKillsTheProcess) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", state("Playing"));
    Process status = startStatus(bus, {.ignoreSigpipe = GetParam()});
    ASSERT_EQ(status.readLine(), statusLine(true, "A", "Al", "T", "demo"));
    status.closeStdout();
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    ASSERT_TRUE(player.emit());
    EXPECT_TRUE(status.waitExit().isSignal(SIGPIPE)) << status.waitExit();
    EXPECT_EQ(status.readAllStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(StartedWith, Sigpipe, ::testing::Bool(), [](const auto& info) {
    return info.param ? "SigpipeIgnored" : "SigpipeDefault";
});

}  // namespace

// Faults at every phase of the real binary's life: the bus going away during the authentication,
// the greeting, ListNames, the making and the ordering of players, the subscription, a refresh
// and the wait; players leaving or failing their metadata; the reader of stdout going away while
// a line is being written. Each ends as the program's rules say, by exit status, stderr and lines.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <tuple>

#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{400};

const char* kOnePlayer = R"("org.mpris.MediaPlayer2.fake":
    {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"})";
const char* kTwoPlayers = R"("org.mpris.MediaPlayer2.first": {"status": "Paused"},
    "org.mpris.MediaPlayer2.second":
    {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"})";

std::string firstLineOf(const char* players) {
    return players == kOnePlayer ? statusLine(true, "A", "Al", "T", "fake")
                                 : statusLine(true, "A", "Al", "T", "second");
}

struct Phase {
    const char* name;
    const char* players;  // kOnePlayer or kTwoPlayers
    const char* script;   // "auth" or "rules" member of the fake bus's config
    // Steps once the program has written its first line (when lines > 0): a fake bus command,
    // or "wait LINE" for a line of the fake bus's log.
    std::vector<std::string> steps;
    int lines;          // lines written in all
    const char* panic;  // text of the fatal stop; nullptr: exit 0 with nothing on stderr
};

void PrintTo(const Phase& p, std::ostream* os) {
    *os << p.name;
}

class FakeBusGoesAway : public ::testing::TestWithParam<Phase> {};

TEST_P(FakeBusGoesAway, InPhase) {
    const Phase& p = GetParam();
    FakeBus bus(std::string("{\"players\": {") + p.players + "}, " + p.script + "}");
    Process status = startStatusAt(bus.address());
    if (p.lines > 0) {
        auto line = status.readLine();
        ASSERT_TRUE(line) << status.readAllStderr(0ms) << bus.log();
        EXPECT_EQ(*line, firstLineOf(p.players));
    }
    for (const std::string& step : p.steps) {
        if (step.rfind("wait ", 0) == 0) {
            ASSERT_TRUE(bus.waitFor(step.substr(5))) << step << "\n" << bus.log();
        } else {
            ASSERT_TRUE(bus.command(step)) << step << "\n" << bus.log();
        }
    }
    for (int i = 1; i < p.lines; ++i) {
        EXPECT_EQ(status.readLine(), firstLineOf(p.players)) << "line " << i;
    }
    harness::ExitStatus exit = status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt) << "more lines";
    EXPECT_EQ(status.pendingOutput(), "");
    std::string err = status.readAllStderr();
    if (p.panic) {
        EXPECT_TRUE(exit.isExit(2)) << exit;
        EXPECT_EQ(panicLine(err), "panic: " + std::string(p.panic) + "\n\n") << err;
    } else {
        EXPECT_TRUE(exit.isExit(0)) << exit;
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, FakeBusGoesAway,
    ::testing::Values(
        Phase{
            "AuthenticationAtFirstAuth", kOnePlayer, R"("auth": {"AUTH": "close"})", {}, 0, "EOF"},
        Phase{"AuthenticationAtExternal",
              kOnePlayer,
              R"("auth": {"AUTH EXTERNAL": "close"})",
              {},
              0,
              "EOF"},
        Phase{"AuthenticationAtUnixFd",
              kOnePlayer,
              R"("auth": {"NEGOTIATE_UNIX_FD": "close"})",
              {},
              0,
              "EOF"},
        Phase{"Greeting", kOnePlayer, R"("rules": {"Hello#1": "close"})", {}, 0, "EOF"},
        // The subscriptions come before anything is read. Their failure goes unnoticed, but the
        // list of names that follows cannot be had: a fatal stop, before any line.
        Phase{"Subscription",
              kOnePlayer,
              R"("rules": {"AddMatch#1": "close"})",
              {},
              0,
              "dbus: connection closed by user"},
        Phase{"ListNames", kOnePlayer, R"("rules": {"ListNames#1": "close"})", {}, 0, "EOF"},
        Phase{"StatusReadOfANewPlayer",
              kOnePlayer,
              R"("rules": {"Get PlaybackStatus#1": "close"})",
              {},
              0,
              "EOF"},
        // The status read of the second player's first comparison: both were made, none shown.
        Phase{
            "Ordering", kTwoPlayers, R"("rules": {"Get PlaybackStatus#3": "close"})", {}, 0, "EOF"},
        Phase{"WaitingOnAnEmptyQueue", kOnePlayer, R"("rules": {})", {"close"}, 1, nullptr},
        // The status read of a refresh waits when the bus goes away.
        Phase{"StatusReadOfARefresh",
              kOnePlayer,
              R"("rules": {"Get PlaybackStatus#2": "close"})",
              {"signal"},
              1,
              "EOF"},
        Phase{"RefreshWithSignalsQueued",
              kOnePlayer,
              R"("rules": {"Get PlaybackStatus#2": "hold"})",
              {"signal", "wait call Get PlaybackStatus", "signal 3", "close"},
              1,
              "EOF"},
        // A failed metadata read is silent, also when the connection ended under it: the line
        // keeps the track, then the queue is found closed and empty.
        Phase{"MetadataReadOfARefresh",
              kOnePlayer,
              R"("rules": {"Get Metadata#2": "close"})",
              {"signal"},
              2,
              nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A first line longer than a pipe holds (the harness makes them 1 MiB), so the program stays
// inside its write until the test reads.
const char* kLongTitle = R"({"players": {"org.mpris.MediaPlayer2.fake": {"status": "Playing",
    "title": "long title ", "title_repeat": 200000, "artist": ["A"], "album": "Al"}}})";

// Signals wait in the queue when the connection ends: the next refresh fails at once.
TEST(Faults, SignalsQueuedWhenTheConnectionEndsMakeTheNextRefreshFail) {
    FakeBus bus(kLongTitle);
    Process status = startStatusAt(bus.address());
    ASSERT_TRUE(eventually([&] { return blockedInPipeWrite(status.pid()); }))
        << mainThreadWaitChannel(status.pid()) << bus.log();
    const int threads = threadCount(status.pid());
    ASSERT_TRUE(bus.command("signal 3"));
    ASSERT_TRUE(bus.command("close"));
    // The reader sees the end by itself while the loop is still inside its write; its thread is
    // gone then. Bounded: the outcome below is what counts.
    eventually([&] { return threadCount(status.pid()) < threads; }, 2s);
    auto line = status.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(),
              statusLine(true, "A", "Al", std::string(200000 * 11, 'x'), "fake").size());
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
    EXPECT_EQ(panicLine(status.readAllStderr()), "panic: dbus: connection closed by user\n\n");
    EXPECT_EQ(bus.calls("Get PlaybackStatus"), 1) << "a read after the end went out";
}

class StdoutClosedMidWrite : public ::testing::TestWithParam<bool> {};

// The reader of stdout goes away while a line is half written: SIGPIPE, also when ignored.
TEST_P(StdoutClosedMidWrite, EndsTheProcessBySigpipe) {
    FakeBus bus(kLongTitle);
    Process status = startStatusAt(bus.address(), {.ignoreSigpipe = GetParam()});
    ASSERT_TRUE(eventually([&] { return blockedInPipeWrite(status.pid()); }))
        << mainThreadWaitChannel(status.pid());
    status.closeStdout();
    EXPECT_TRUE(status.waitExit().isSignal(SIGPIPE)) << status.waitExit();
    EXPECT_EQ(status.readAllStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(StartedWith, StdoutClosedMidWrite, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "SigpipeIgnored" : "SigpipeDefault";
                         });

// A Get that a player holds unanswered, in each phase of the program's life, ended by the daemon
// going away (the waiting read fails with the end of the stream: EOF) or by the player's death
// (the daemon answers for it with NoReply, in words that differ between dbus-daemon and
// dbus-broker). Either is a fatal stop with its reason, and no line.
struct Held {
    const char* name;
    const char* chosenState;  // the playing player's; the other is paused
    bool firstLine;           // the hold comes in a refresh after the first line
};

const Held kHeldPhases[] = {
    // Gets of b: 1-2 when made; 3-4 in the ordering, or in the first refresh.
    {"WhileMakingPlayers", R"({"status": "Playing", "hold_at": 1})", false},
    {"DuringTheOrdering", R"({"status": "Playing", "hold_at": 3})", false},
    {"DuringARefresh", R"({"status": "Playing", "hold_at": 5})", true},
};

struct Ender {
    const char* name;
    bool daemon;  // else the player
    int sig;
};

const Ender kEnders[] = {
    {"DaemonTerminated", true, SIGTERM},
    {"DaemonKilled", true, SIGKILL},
    {"PlayerKilled", false, SIGKILL},
};

class WhileAGetWaits : public ::testing::TestWithParam<std::tuple<Held, Ender>> {};

TEST_P(WhileAGetWaits, TheEndIsAFatalStopWithItsReason) {
    const auto& [h, ender] = GetParam();
    PrivateBus bus;
    // Listed first, so that the ordering compares the playing one (second) first.
    WirePlayer other(bus, "org.mpris.MediaPlayer2.a", R"({"status": "Paused"})");
    WirePlayer chosen(bus, "org.mpris.MediaPlayer2.b", h.chosenState);
    Process status = startStatus(bus);
    if (h.firstLine) {
        ASSERT_EQ(status.readLine(), statusLine(true, "", "", "", "b"))
            << status.readAllStderr(0ms);
        ASSERT_TRUE(other.startEmit(1));
    }
    ASSERT_TRUE(chosen.holding()) << status.readAllStderr(0ms);
    if (ender.daemon) {
        bus.kill(ender.sig);
    } else {
        chosen.process().kill(ender.sig);
    }
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
    EXPECT_EQ(status.pendingOutput(), "");
    EXPECT_EQ(panicLine(status.readAllStderr()),
              "panic: " + (ender.daemon ? std::string("EOF") : noReplyText()) + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Phases, WhileAGetWaits,
                         ::testing::Combine(::testing::ValuesIn(kHeldPhases),
                                            ::testing::ValuesIn(kEnders)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A player that owns its name and never answers (frozen, or stopped in a debugger): the call's
// 25 s end is a fatal stop that names whom it waited for and what it asked, so that the bar's log
// points at the player.
TEST(Faults, FrozenPlayerIsNamedInTheFatalStop) {
    PrivateBus bus;
    WirePlayer frozen(bus, "org.mpris.MediaPlayer2.frozen", R"({"hold_at": 1})");
    Process status = startStatus(bus);
    ASSERT_TRUE(frozen.holding()) << status.readAllStderr(0ms);
    ExitStatus exit = status.waitExit(30s);
    EXPECT_TRUE(exit.isExit(2)) << exit;
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
    EXPECT_EQ(panicLine(status.readAllStderr()),
              "panic: dbus: no reply within 25 s from org.mpris.MediaPlayer2.frozen "
              "(org.freedesktop.DBus.Properties.Get)\n\n");
}

// A player that is not the chosen one leaves: nothing changes, the chosen one goes on.
TEST(Faults, AnotherPlayerLeavingChangesNothing) {
    PrivateBus bus;
    FixturePlayer chosen(bus, "org.mpris.MediaPlayer2.chosen", taggedState("Playing", "1"));
    auto other = std::make_unique<FixturePlayer>(bus, "org.mpris.MediaPlayer2.other",
                                                 taggedState("Paused", "2"));
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "artist 1", "album 1", "title 1", "chosen");
    ASSERT_EQ(status.readLine(), line);
    other->quit();
    other.reset();
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    const int gets = chosen.gets();
    ASSERT_TRUE(chosen.emit(3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status.readLine(), line);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_EQ(chosen.gets() - gets, 6);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

// Metadata that only ever fails: the player is still ordered and chosen by its status, and its
// line has empty track fields until a read succeeds.
TEST(Faults, PlayerWhoseMetadataFailsIsShownWithEmptyTrackFields) {
    PrivateBus bus;
    FixturePlayer paused(bus, "org.mpris.MediaPlayer2.paused", taggedState("Paused", "1"));
    PlayerState broken = taggedState("Playing", "2");
    broken.errors = {{"Metadata", {"org.example.Error.NoTrack", "no track"}}};
    FixturePlayer playing(bus, "org.mpris.MediaPlayer2.playing", broken);
    Process status = startStatus(bus);
    EXPECT_EQ(status.readLine(), statusLine(true, "", "", "", "playing"))
        << status.readAllStderr(0ms);
    ASSERT_TRUE(playing.emit());
    EXPECT_EQ(status.readLine(), statusLine(true, "", "", "", "playing"));
    ASSERT_TRUE(playing.setErrors({}));
    ASSERT_TRUE(playing.emit());
    EXPECT_EQ(status.readLine(), statusLine(true, "artist 2", "album 2", "title 2", "playing"));
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

}  // namespace

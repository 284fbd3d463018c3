// How the real binary ends: a fatal stop as soon as the chosen player is gone, or when a player is
// unreadable; the orderly end when the bus goes away while it waits; death by SIGPIPE as soon as
// its reader goes away. A new owner of the chosen name is followed instead.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "harness/build_config.h"
#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{700};

PlayerState state(const char* status) {
    return {String(status), Track{"T", "Al", {"A"}, {}}.toValue(), {}};
}

enum class Leave { ReleaseName, Quit, Killed };

void PrintTo(Leave l, std::ostream* os) {
    *os << (l == Leave::ReleaseName ? "release" : l == Leave::Quit ? "quit" : "SIGKILL");
}

class ChosenPlayerLeaves : public ::testing::TestWithParam<Leave> {};

// With no other player to send a signal, the departure itself makes the refresh, which fails
// with the daemon's error: the fatal stop comes at once, not at some later signal.
TEST_P(ChosenPlayerLeaves, IsAFatalStopAtOnceWithTheDaemonsText) {
    PrivateBus bus;
    auto chosen =
        std::make_unique<FixturePlayer>(bus, "org.mpris.MediaPlayer2.chosen", state("Playing"));
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(true, "A", "Al", "T", "chosen"));

    switch (GetParam()) {
        case Leave::ReleaseName:
            ASSERT_TRUE(chosen->releaseName());
            break;
        case Leave::Quit:
            chosen->quit();
            break;
        case Leave::Killed:
            chosen->process().kill(SIGKILL);
            break;
    }
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt) << "a line for the failed refresh";
    EXPECT_EQ(status.pendingOutput(), "");
    std::string err = status.readAllStderr();
    EXPECT_EQ(panicLine(err), "panic: " + goneText("org.mpris.MediaPlayer2.chosen") + "\n\n")
        << err;
    EXPECT_GT(err.size(), err.find("\n\n") + 2) << "no trace after the blank line";
}

INSTANTIATE_TEST_SUITE_P(Ways, ChosenPlayerLeaves,
                         ::testing::Values(Leave::ReleaseName, Leave::Quit, Leave::Killed),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Leave::ReleaseName:
                                     return "ReleaseName";
                                 case Leave::Quit:
                                     return "Quit";
                                 default:
                                     return "Killed";
                             }
                         });

// The chosen player gone while the program is still choosing: its rules are in place before
// anything is read, so its departure waits in the queue when the choice is made; the program reads
// it again before its first line, and stops with the daemon's text, showing no line of a player
// that is not there.
void expectStopForGonePlayer(Process& status, const std::string& busName) {
    ExitStatus exit = status.waitExit(3s);
    EXPECT_TRUE(exit.isExit(2)) << exit;
    std::vector<std::string> lines = status.readAvailableLines();
    EXPECT_EQ(lines, std::vector<std::string>{}) << "a line about the gone player";
    EXPECT_EQ(status.pendingOutput(), "");
    std::string err = status.readAllStderr(0ms);
    EXPECT_EQ(panicLine(err), "panic: " + goneText(busName) + "\n\n") << err;
}

// It quits during the ordering, right after its last read, while two slow players are still
// being read.
TEST(ChosenPlayerGoneWhileChoosing, QuitDuringTheOrderingIsAFatalStop) {
    PrivateBus bus;
    auto players = startPlayers(
        bus, {"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2.b", "org.mpris.MediaPlayer2.c"});
    const std::vector<std::string> listed = listedPlayerNames(bus);
    ASSERT_EQ(listed.size(), 3u);
    // The first listed plays: read twice when made and twice in its one comparison, after which
    // the ordering reads the other two four times more, each read a quarter of a second late.
    FixturePlayer* gone = nullptr;
    for (auto& p : players) {
        if (p->busName() == listed[0]) {
            gone = p.get();
            ASSERT_TRUE(p->setStatus(String("Playing")));
            ASSERT_TRUE(p->setAnswers({.quitAfterGet = 4}));
        } else {
            ASSERT_TRUE(p->setAnswers({.delay = 0.25}));
        }
    }
    Process status = startStatus(bus);
    ASSERT_TRUE(gone->process().waitExit(10s).isExit(0)) << status.readAllStderr(0ms);
    EXPECT_EQ(gone->gets(), 4);
    expectStopForGonePlayer(status, gone->busName());
}

// The program waits for a player; the one that appears leaves while it answers its last read
// (the name goes before the answer).
TEST(ChosenPlayerGoneWhileChoosing, LeavingWhileAwaitedIsAFatalStop) {
    PrivateBus bus;
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(kQuiet), std::nullopt);
    PlayerState leaving = state("Playing");
    leaving.answers.releaseAtGet = 2;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.chosen", leaving);
    expectStopForGonePlayer(status, player.busName());
    EXPECT_EQ(player.gets(), 2);
}

// A player that the bus starts on demand, as several install themselves (a .service file in the
// bus's service directory), and that the user then closes: the refresh its departure makes must
// not have the bus start it again. Each start appends its pid to the start log.
TEST(ChosenPlayerLeaves, IsNotStartedAgainWhenTheBusCanStartIt) {
    // dbus-broker-launch starts a service as a systemd unit, and a test's bus has no systemd:
    // every start fails there ("unit failed"), the fault's included.
    if (onBroker()) GTEST_SKIP() << "dbus-broker starts services only through systemd";
    const std::string name = "org.mpris.MediaPlayer2.activatable";
    TempDir services;
    const std::string dir = services.path();
    // The player's stdin: a fifo that the test holds open, so that every instance, the one the
    // fault would start too, ends when the test lets go of it.
    ASSERT_EQ(::mkfifo((dir + "/stdin").c_str(), 0600), 0) << ::strerror(errno);
    UniqueFd holdStdin(::open((dir + "/stdin").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holdStdin);
    std::ofstream(dir + "/start.sh")
        << "#!/bin/sh\necho $$ >> " << dir << "/starts\nexec " << config::kPython << " -u "
        << fixturePath("mpris_player.py") << " \"$DBUS_STARTER_ADDRESS\" " << name
        << " '{\"status\": \"Playing\"}' < " << dir << "/stdin >> " << dir << "/player.log 2>&1\n";
    std::ofstream(dir + "/player.service")
        << "[D-BUS Service]\nName=" << name << "\nExec=/bin/sh " << dir << "/start.sh\n";
    auto starts = [&] {
        std::ifstream in(dir + "/starts");
        std::vector<std::string> pids;
        for (std::string pid; std::getline(in, pid);) pids.push_back(pid);
        return pids;
    };

    PrivateBus bus({.extraConfig = "  <servicedir>" + dir + "</servicedir>\n"});
    ASSERT_TRUE(
        dbusSend(bus, {"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.StartServiceByName", "string:" + name, "uint32:0"}));
    ASSERT_EQ(starts().size(), 1u);
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(true, "", "", "", "activatable"))
        << status.readAllStderr(0ms);

    ASSERT_EQ(::kill(std::stoi(starts()[0]), SIGTERM), 0) << ::strerror(errno);
    ExitStatus exit = status.waitExit();
    EXPECT_TRUE(exit.isExit(2)) << exit;
    std::string err = status.readAllStderr();
    EXPECT_EQ(err.rfind("panic: ", 0), 0u) << err;
    EXPECT_EQ(starts().size(), 1u) << "the closed player was started again";
}

// A new owner takes the chosen name over (a player restarted under the same name, handed over
// without a gap): one line, about the new instance, and the program goes on with it.
TEST(ChosenNameTakenOver, GivesALineForTheNewOwnerAndNoExit) {
    PrivateBus bus;
    PlayerState first = taggedState("Playing", "1");
    first.allowReplacement = true;
    FixturePlayer old(bus, "org.mpris.MediaPlayer2.chosen", first);
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(true, "artist 1", "album 1", "title 1", "chosen"));
    const int oldGets = old.gets();

    PlayerState second = taggedState("Paused", "2");
    second.replace = true;
    FixturePlayer successor(bus, "org.mpris.MediaPlayer2.chosen", second);
    const std::string line = statusLine(false, "artist 2", "album 2", "title 2", "chosen");
    EXPECT_EQ(status.readLine(), line);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more than one line for the change";
    ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);
    ASSERT_TRUE(successor.emit());
    EXPECT_EQ(status.readLine(), line);
    EXPECT_EQ(successor.gets(), 4);
    EXPECT_EQ(old.gets(), oldGets) << "the old owner was read after it lost the name";
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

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

struct HangUp {
    const char* name;
    Stdio out;           // a pipe or a socket
    bool ignoreSigpipe;  // as the program was started
    bool player;         // idle after its first line; else waiting for a first player
};

void PrintTo(const HangUp& h, std::ostream* os) {
    *os << h.name;
}

class StdoutHangUp : public ::testing::TestWithParam<HangUp> {};

// The reader of stdout goes away while the program waits and nothing is written: it dies by
// SIGPIPE at once, not at its next line.
TEST_P(StdoutHangUp, WhileIdleEndsTheProcessBySigpipe) {
    const HangUp& h = GetParam();
    PrivateBus bus;
    std::optional<FixturePlayer> player;
    if (h.player) player.emplace(bus, "org.mpris.MediaPlayer2.demo", state("Playing"));
    Process status = startStatus(bus, {.ignoreSigpipe = h.ignoreSigpipe, .out = h.out});
    if (h.player) {
        ASSERT_EQ(status.readLine(), statusLine(true, "A", "Al", "T", "demo"));
    } else {
        ASSERT_EQ(status.readLine(kQuiet), std::nullopt);
    }
    status.closeStdout();
    EXPECT_TRUE(status.waitExit().isSignal(SIGPIPE)) << status.waitExit();
    EXPECT_EQ(status.readAllStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdoutHangUp,
    ::testing::Values(HangUp{"Pipe", Stdio::Pipe, false, true},
                      HangUp{"PipeSigpipeIgnored", Stdio::Pipe, true, true},
                      HangUp{"Socket", Stdio::Socket, false, true},
                      HangUp{"SocketSigpipeIgnored", Stdio::Socket, true, true},
                      HangUp{"PipeWaitingForAPlayer", Stdio::Pipe, true, false},
                      HangUp{"SocketWaitingForAPlayer", Stdio::Socket, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Stdout a regular file: nothing to hang up; every line goes into the file as before, and the
// program runs until the bus goes.
TEST(StdoutFile, GetsEveryLineAndTheOrderlyEnd) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", state("Playing"));
    const std::string path = bus.dir() + "/out";
    Process status = startStatus(bus, {.out = Stdio::File, .outPath = path});
    const std::string line = statusLine(true, "A", "Al", "T", "demo") + "\n";
    auto content = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(eventually([&] { return content() == line; })) << content();
    ASSERT_TRUE(player.emit(2));
    ASSERT_TRUE(eventually([&] { return content() == line + line + line; })) << content();
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    bus.kill();
    EXPECT_TRUE(status.waitExit().isExit(0)) << status.waitExit();
    EXPECT_EQ(content(), line + line + line);
    EXPECT_EQ(status.readAllStderr(), "");
}

}  // namespace

// A bus daemon that has stopped reading the program's socket, so that whatever the program sends
// waits. A peer gets it there by calling the program and never reading the error replies, which
// echo each call's object path: the daemon keeps them queued for that peer, counted against the
// program as their sender, and once they pass max_incoming_bytes it reads no more of the
// program's socket until they drain, which they never do. The program must not sit in its send
// for ever: the chosen player's changes and leaving and the bar's going away must still be acted
// on, and a call that gets no answer there is never taken for the bus's end.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// dbus-daemon's own limit is 127 MiB; at a quarter of a mebibyte a thousand or so of our replies
// (each a few hundred bytes: the path they echo is cut short) get there, once the socket buffers
// on the way are full too. The flood is several times that.
constexpr int kIncomingLimit = 256 << 10;
constexpr int kCalls = 4000;
constexpr int kPathLength = 1 << 10;
// The longest a call may wait for its reply, and a margin.
constexpr milliseconds kCallDeadline = 30s;

enum class After { PlayerChanges, PlayerLeaves, StdoutClosed };

void PrintTo(After a, std::ostream* os) {
    *os << (a == After::PlayerChanges  ? "the player changes"
            : a == After::PlayerLeaves ? "the player leaves"
                                       : "stdout is closed");
}

class StalledSend : public ::testing::TestWithParam<After> {};

TEST_P(StalledSend, LeavesTheProgramActingOnWhatMatters) {
    // dbus-broker goes on reading a sender's socket however many of its replies the peer leaves
    // unread (a flood of 128 MB of them went through it), so no send of ours waits there.
    if (onBroker()) GTEST_SKIP() << "dbus-broker does not stop reading a sender";
    PrivateBus bus({.limits = {{"max_incoming_bytes", std::to_string(kIncomingLimit)}}});
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.chosen", taggedState("Playing", "1"));
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "artist 1", "album 1", "title 1", "chosen");
    ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);
    const std::optional<std::string> unique = uniqueNameOf(bus, status.pid());
    ASSERT_TRUE(unique);
    // The program's calls after its first line (its rules narrowed to the chosen name) are done
    // before its sending is stalled: what is stalled is what the cases below make it send.
    ASSERT_TRUE(eventually([&] { return matchRulesOf(bus, *unique) == 2; }, 10s))
        << "the program's rules are not narrowed to the chosen name's";

    FloodPeer peer(bus);
    // "stuck" once the daemon reads neither the program nor the peer; "flooded" when the
    // program keeps reading the calls all the same.
    const std::string report = peer.flood(*unique, kCalls, kPathLength);
    ASSERT_NE(report, "") << "the flood peer did not report";
    const std::string where =
        "flood peer: " + report + "; main thread in " + mainThreadWaitChannel(status.pid());

    if (GetParam() == After::PlayerLeaves) {
        // The daemon still tells us of the leaving; asked whether it answers, it does not read
        // the question: a fatal stop that names whom we waited for, not the orderly end of a bus
        // that went away.
        player.process().kill(SIGKILL);
        ExitStatus exit = status.waitExit(kCallDeadline + 10s);
        EXPECT_TRUE(exit.isExit(2)) << exit << "; " << where;
        EXPECT_EQ(status.readLine(0ms), std::nullopt);
        EXPECT_EQ(panicLine(status.readAllStderr()),
                  "panic: dbus: no reply within 25 s from org.freedesktop.DBus "
                  "(org.freedesktop.DBus.ListNames)\n\n");
        return;
    }
    // The change makes the program send its Get, which the socket does not take.
    ASSERT_TRUE(player.emit());
    if (GetParam() == After::PlayerChanges) {
        if (std::optional<std::string> got = status.readLine(kCallDeadline)) {
            EXPECT_EQ(*got, line) << where;
            return;
        }
        ASSERT_TRUE(status.atEof())
            << "neither a line nor an end within " << kCallDeadline.count() << " ms; " << where;
        ExitStatus exit = status.waitExit();
        EXPECT_TRUE(exit.isExit(2)) << exit;
        EXPECT_EQ(panicLine(status.readAllStderr()),
                  "panic: dbus: no reply within 25 s from org.mpris.MediaPlayer2.chosen "
                  "(org.freedesktop.DBus.Properties.Get)\n\n");
    } else {
        // A moment to be in that send; the bar's going away must end it there too.
        std::this_thread::sleep_for(300ms);
        status.closeStdout();
        ExitStatus exit = status.waitExit(3s);
        EXPECT_TRUE(exit.isSignal(SIGPIPE)) << exit << "; " << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Then, StalledSend,
                         ::testing::Values(After::PlayerChanges, After::PlayerLeaves,
                                           After::StdoutClosed),
                         [](const auto& info) {
                             return info.param == After::PlayerChanges  ? "ThePlayerChanges"
                                    : info.param == After::PlayerLeaves ? "ThePlayerLeaves"
                                                                        : "StdoutIsClosed";
                         });

}  // namespace

// The event loop of the real binary: one refresh and one line per properties signal, whoever
// sends it, none lost in a burst, and silence when the bus refuses the match rule.

#include <gtest/gtest.h>

#include <chrono>

#include "harness/fixture.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{700};

TEST(Events, EverySignalRefreshesTheChosenPlayerAndWritesALine) {
    PrivateBus bus;
    FixturePlayer chosen(bus, "org.mpris.MediaPlayer2.chosen", taggedState("Playing", "1"));
    FixturePlayer other(bus, "org.mpris.MediaPlayer2.other", taggedState("Paused", "other"));
    Process status = startStatus(bus);
    const std::string first = statusLine(true, "artist 1", "album 1", "title 1", "chosen");
    ASSERT_EQ(status.readLine(), first);
    int chosenGets = chosen.gets(), otherGets = other.gets();

    // The same state twice gives the same line twice: nothing is suppressed.
    ASSERT_TRUE(chosen.emit());
    EXPECT_EQ(status.readLine(), first);
    ASSERT_TRUE(chosen.emit());
    EXPECT_EQ(status.readLine(), first);

    // A signal from another player shows the chosen one, read afresh.
    ASSERT_TRUE(chosen.setTrack({"title 2", "album 2", {"artist 2"}, {}}));
    ASSERT_TRUE(chosen.setStatus(String("Paused")));
    ASSERT_TRUE(other.emit());
    EXPECT_EQ(status.readLine(), statusLine(false, "artist 2", "album 2", "title 2", "chosen"));

    // A connection that owns no name, and a member that is not PropertiesChanged, count alike.
    ASSERT_TRUE(sendSignalFromNonPlayer(bus));
    EXPECT_EQ(status.readLine(), statusLine(false, "artist 2", "album 2", "title 2", "chosen"));
    ASSERT_TRUE(sendSignalFromNonPlayer(bus, "/org/mpris/MediaPlayer2",
                                        "org.freedesktop.DBus.Properties.SomethingElse"));
    EXPECT_EQ(status.readLine(), statusLine(false, "artist 2", "album 2", "title 2", "chosen"));

    // Outside the match rule: another path, another interface.
    ASSERT_TRUE(sendSignalFromNonPlayer(bus, "/org/mpris/Other",
                                        "org.freedesktop.DBus.Properties.PropertiesChanged"));
    ASSERT_TRUE(sendSignalFromNonPlayer(bus, "/org/mpris/MediaPlayer2",
                                        "org.mpris.MediaPlayer2.Player.Seeked"));
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);

    // Five lines, each one refresh (status then metadata) of the chosen player only.
    EXPECT_EQ(chosen.gets() - chosenGets, 2 * 5);
    EXPECT_EQ(other.gets(), otherGets);
}

// A metadata read that fails later keeps the track shown; the status still changes.
TEST(Events, FailedMetadataReadKeepsTheTrack) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Paused", "1"));
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(false, "artist 1", "album 1", "title 1", "demo"));
    ASSERT_TRUE(player.setTrack({"title 2", "album 2", {"artist 2"}, {}}));
    ASSERT_TRUE(player.setStatus(String("Playing")));
    ASSERT_TRUE(player.setErrors({{"Metadata", {"org.example.Error.NoTrack", "no track"}}}));
    ASSERT_TRUE(player.emit());
    EXPECT_EQ(status.readLine(), statusLine(true, "artist 1", "album 1", "title 1", "demo"));
    ASSERT_TRUE(player.setErrors({}));
    ASSERT_TRUE(player.emit());
    EXPECT_EQ(status.readLine(), statusLine(true, "artist 2", "album 2", "title 2", "demo"));
}

// Far more signals than the queue holds, sent back to back from two senders: one line each.
TEST(Events, BurstOfSignalsLosesNone) {
    constexpr int kPerSender = 250;
    PrivateBus bus;
    FixturePlayer chosen(bus, "org.mpris.MediaPlayer2.chosen", taggedState("Playing", "1"));
    FixturePlayer other(bus, "org.mpris.MediaPlayer2.other", taggedState("Paused", "2"));
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "artist 1", "album 1", "title 1", "chosen");
    ASSERT_EQ(status.readLine(), line);
    int before = chosen.gets();

    ASSERT_TRUE(chosen.emit(kPerSender));
    ASSERT_TRUE(other.emit(kPerSender));
    int seen = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen < 2 * kPerSender && std::chrono::steady_clock::now() < deadline) {
        auto got = status.readLine();
        if (!got) break;
        ASSERT_EQ(*got, line) << "line " << seen;
        ++seen;
    }
    EXPECT_EQ(seen, 2 * kPerSender);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than signals";
    EXPECT_EQ(chosen.gets() - before, 2 * 2 * kPerSender);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

// The bus refuses every match rule: the first line still comes, then nothing, and the program
// keeps running.
TEST(Events, RefusedMatchRuleGivesTheFirstLineOnly) {
    PrivateBus bus({.limits = {{"max_match_rules_per_connection", "0"}}});
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Paused", "1"));
    Process status = startStatus(bus);
    EXPECT_EQ(status.readLine(), statusLine(false, "artist 1", "album 1", "title 1", "demo"));
    ASSERT_TRUE(player.emit(5));
    ASSERT_TRUE(sendSignalFromNonPlayer(bus));
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

struct Unicast {
    const char* name;
    std::vector<std::string> signal;  // dbus-send's object path, interface.member, arguments
    bool counts;                      // what the match rules stand for: one line
};

void PrintTo(const Unicast& u, std::ostream* os) {
    *os << u.name;
}

class UnicastSignal : public ::testing::TestWithParam<Unicast> {};

// A signal addressed to the program's unique name reaches it whatever its match rules say; only
// what the rules stand for makes a line.
TEST_P(UnicastSignal, MakesALineOnlyWhereAMatchRuleWould) {
    const Unicast& u = GetParam();
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Playing", "1"));
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "artist 1", "album 1", "title 1", "demo");
    ASSERT_EQ(status.readLine(), line);
    auto unique = uniqueNameOf(bus, status.pid());
    ASSERT_TRUE(unique);
    const int gets = player.gets();

    std::vector<std::string> args = {"--type=signal", "--dest=" + *unique};
    args.insert(args.end(), u.signal.begin(), u.signal.end());
    ASSERT_TRUE(dbusSend(bus, args));
    // A signal the program follows comes after it: its line shows that the first was read.
    ASSERT_TRUE(player.emit());
    const int lines = u.counts ? 2 : 1;
    for (int i = 0; i < lines; ++i) EXPECT_EQ(status.readLine(), line) << "line " << i;
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "a line for the unicast signal";
    EXPECT_EQ(player.gets() - gets, 2 * lines);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnicastSignal,
    ::testing::Values(Unicast{"Unrelated", {"/not/mpris", "org.example.Unrelated.Ping"}, false},
                      Unicast{"UnrelatedOnTheMprisPath",
                              {"/org/mpris/MediaPlayer2", "org.example.Unrelated.Ping"},
                              false},
                      Unicast{"PropertiesElsewhere",
                              {"/not/mpris", "org.freedesktop.DBus.Properties.PropertiesChanged",
                               "string:org.mpris.MediaPlayer2.Player"},
                              false},
                      // The chosen name's owner change, but from a peer rather than the bus daemon.
                      Unicast{"ForgedNameOwnerChanged",
                              {"/org/freedesktop/DBus", "org.freedesktop.DBus.NameOwnerChanged",
                               "string:org.mpris.MediaPlayer2.demo", "string::1.1", "string:"},
                              false},
                      Unicast{"PropertiesChanged",
                              {"/org/mpris/MediaPlayer2",
                               "org.freedesktop.DBus.Properties.PropertiesChanged",
                               "string:org.mpris.MediaPlayer2.Player"},
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

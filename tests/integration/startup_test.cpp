// Start-up of the real binary on a private bus: the first line, the choice of player, the property
// reads it costs, discovery by bus name, and the wait for a player when there is none.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>

#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

const Track kSample{"Opening Track", "Test Pressing", {"The Examples"}, {}};

// Silence long enough that a line the program was about to write would have come.
constexpr milliseconds kQuiet{700};

// A test name from free text: every character that is not a letter or digit becomes '_'.
std::string testName(const std::string& text) {
    std::string name;
    for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

struct FirstLineCase {
    const char* what;
    PlayerState state;
    std::string expected;
};

void PrintTo(const FirstLineCase& c, std::ostream* os) {
    *os << c.what;
}

class FirstLine : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLine, OnePlayerGivesExactlyOneLineWithItsState) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", GetParam().state);
    Process status = startStatus(bus);
    EXPECT_EQ(status.readLine(), GetParam().expected);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "a second line without any signal";
    EXPECT_EQ(status.pendingOutput(), "");
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    EXPECT_EQ(player.statusGets(), 1);
    EXPECT_EQ(player.metadataGets(), 1);
}

std::vector<std::pair<std::string, Value>> kManyTypes = {
    {"mpris:trackid", ObjectPath("/org/mpris/MediaPlayer2/Track/7")},
    {"mpris:length", Raw("x", "215000000")},
    {"xesam:trackNumber", Int32(3)},
    {"xesam:genre", Strings({"Rock", "Pop"})},
    {"xesam:useCount", Raw("u", "0")},
    {"xesam:autoRating", Raw("d", "0.5")},
    {"mpris:artUrl", String("file:///tmp/cover.png")},
    {"x:nested", Dict({{"k", Raw("ab", "[true,false]")}})},
    {"x:struct", Raw("(sy)", "[\"s\",7]")},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstLine,
    ::testing::Values(
        FirstLineCase{
            "paused sample",
            {String("Paused"), kSample.toValue(), {}},
            "{\"class\":\"paused\",\"text\":\"\xE2\x96\xB6 The Examples - Test Pressing - "
            "Opening Track\",\"tooltip\":\"Opening Track\\nby The Examples\\nfrom Test "
            "Pressing\\n(demo)\"}"},
        FirstLineCase{"playing sample",
                      {String("Playing"), kSample.toValue(), {}},
                      "{\"class\":\"playing\",\"text\":\"\xEF\xA3\xA3 The Examples - Test Pressing "
                      "- Opening Track\",\"tooltip\":\"Opening Track\\nby The Examples\\nfrom Test "
                      "Pressing\\n(demo)\"}"},
        FirstLineCase{"metadata read fails silently",
                      {String("Paused"),
                       kSample.toValue(),
                       {{"Metadata", {"org.example.Error.NoTrack", "no track"}}}},
                      "{\"class\":\"paused\",\"text\":\"\xE2\x96\xB6  -  - \",\"tooltip\":\"\\nby "
                      "\\nfrom \\n(demo)\"}"},
        FirstLineCase{"two artists, other keys of many types",
                      {String("Stopped"), Track{"T", "Al", {"A", "B"}, kManyTypes}.toValue(), {}},
                      statusLine(false, "A, B", "Al", "T", "demo")},
        FirstLineCase{"status as object path",
                      {ObjectPath("/Playing"), kSample.toValue(), {}},
                      statusLine(true, "The Examples", "Test Pressing", "Opening Track", "demo")},
        FirstLineCase{"status as array of strings",
                      {Strings({"Stopped", "Playing"}), kSample.toValue(), {}},
                      statusLine(true, "The Examples", "Test Pressing", "Opening Track", "demo")},
        FirstLineCase{"status as integer",
                      {Int32(1), kSample.toValue(), {}},
                      statusLine(false, "The Examples", "Test Pressing", "Opening Track", "demo")},
        FirstLineCase{"status NotPlaying",
                      {String("NotPlaying"), kSample.toValue(), {}},
                      statusLine(true, "The Examples", "Test Pressing", "Opening Track", "demo")},
        FirstLineCase{"status lower-case playing",
                      {String("playing"), kSample.toValue(), {}},
                      statusLine(false, "The Examples", "Test Pressing", "Opening Track", "demo")}),
    [](const auto& info) { return testName(info.param.what); });

// The one playing player is chosen wherever the bus lists it.
TEST(Choice, ThePlayingPlayerAmongSeveral) {
    PrivateBus bus;
    std::vector<std::string> names = {"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2.b",
                                      "org.mpris.MediaPlayer2.c", "org.mpris.MediaPlayer2.d"};
    auto players = startPlayers(bus, names,
                                {taggedState("Stopped", "a"), taggedState("Paused", "b"),
                                 taggedState("Playing", "c"), taggedState("Paused", "d")});
    Process status = startStatus(bus);
    EXPECT_EQ(status.readLine(), statusLine(true, "artist c", "album c", "title c", "c"));
}

// Once the first line is out, the daemon routes only what the program shows: properties signals
// and the chosen name's changes of owner, not the namespace's nor a name's outside it that was
// not chosen, so other players' coming and going neither wakes it nor takes its memory.
TEST(Choice, AfterTheFirstLineTheDaemonHoldsOnlyTheRulesForTheChosenPlayer) {
    if (onBroker()) GTEST_SKIP() << "dbus-broker has no statistics of a connection's rules";
    PrivateBus bus;
    auto players = startPlayers(
        bus,
        {"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2outside", "org.mpris.MediaPlayer2.c"},
        {taggedState("Paused", "a"), taggedState("Paused", "b"), taggedState("Playing", "c")});
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(true, "artist c", "album c", "title c", "c"))
        << status.readAllStderr(0ms);
    const std::optional<std::string> us = uniqueNameOf(bus, status.pid());
    ASSERT_TRUE(us);
    ASSERT_TRUE(matchRulesOf(bus, *us)) << "the daemon gives no statistics";
    EXPECT_TRUE(eventually([&] { return matchRulesOf(bus, *us) == 2; }, 5s))
        << "the daemon holds " << matchRulesOf(bus, *us).value_or(-1) << " rules of ours";
}

// With nobody playing nothing moves: the first MPRIS name of the bus's list is chosen.
TEST(Choice, NonePlayingTakesTheFirstListedName) {
    PrivateBus bus;
    auto players = startPlayers(
        bus, {"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2.b", "org.mpris.MediaPlayer2.c"});
    auto listed = listedPlayerNames(bus);
    ASSERT_EQ(listed.size(), 3u);
    Process status = startStatus(bus);
    std::string shortName = listed[0].substr(std::string("org.mpris.MediaPlayer2.").size());
    EXPECT_EQ(status.readLine(), statusLine(false, "", "", "", shortName));
}

struct ReadsCase {
    const char* what;
    std::vector<const char*> statuses;  // one player each, in start order
    int expectedGets;                   // 2n + 4k
};

void PrintTo(const ReadsCase& c, std::ostream* os) {
    *os << c.what;
}

class StartupReads : public ::testing::TestWithParam<ReadsCase> {};

// Each player is read once when made and once more per comparison; nothing else before the line.
TEST_P(StartupReads, AreTwoPerPlayerAndFourPerComparison) {
    PrivateBus bus;
    std::vector<std::string> names;
    std::vector<PlayerState> states;
    for (size_t i = 0; i < GetParam().statuses.size(); ++i) {
        names.push_back("org.mpris.MediaPlayer2.p" + std::to_string(i));
        states.push_back({String(GetParam().statuses[i]), Track{}.toValue(), {}});
    }
    auto players = startPlayers(bus, names, states);
    Process status = startStatus(bus);
    ASSERT_TRUE(status.readLine());
    // Players log each Get before replying, so every read the line depended on is logged now.
    int total = 0;
    for (auto& p : players) {
        EXPECT_EQ(p->statusGets(), p->metadataGets()) << p->busName();
        EXPECT_GE(p->statusGets(), 1) << p->busName();
        total += p->gets();
    }
    EXPECT_EQ(total, GetParam().expectedGets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupReads,
    ::testing::Values(ReadsCase{"one", {"Paused"}, 2},
                      // One comparison either way round: 2*2 + 4*1.
                      ReadsCase{"two_first_paused", {"Paused", "Playing"}, 8},
                      // Nothing moves: n-1 = 2 comparisons, 2*3 + 4*2.
                      ReadsCase{"three_none_playing", {"Paused", "Stopped", "Paused"}, 14},
                      ReadsCase{"three_all_playing", {"Playing", "Playing", "Playing"}, 14}),
    [](const auto& info) { return std::string(info.param.what); });

struct DiscoveryCase {
    const char* busName;
    const char* playerName;  // nullptr: the name is no player
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) {
    *os << c.busName;
}

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

// A playing player under the name in question next to a paused one under a plain MPRIS name:
// the line tells whether the name was taken for a player.
TEST_P(Discovery, NameQualifiesByTheCaseSensitivePrefix) {
    PrivateBus bus;
    FixturePlayer candidate(bus, GetParam().busName, {String("Playing"), Track{}.toValue(), {}});
    FixturePlayer plain(bus, "org.mpris.MediaPlayer2.plain",
                        {String("Paused"), Track{}.toValue(), {}});
    Process status = startStatus(bus);
    if (GetParam().playerName) {
        EXPECT_EQ(status.readLine(), statusLine(true, "", "", "", GetParam().playerName));
    } else {
        EXPECT_EQ(status.readLine(), statusLine(false, "", "", "", "plain"));
        EXPECT_EQ(candidate.gets(), 0) << "a name that is no player was read";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    ::testing::Values(DiscoveryCase{"org.mpris.MediaPlayer2.demo", "demo"},
                      DiscoveryCase{"org.mpris.MediaPlayer2", "org.mpris.MediaPlayer2"},
                      DiscoveryCase{"org.mpris.MediaPlayer2demo", "org.mpris.MediaPlayer2demo"},
                      DiscoveryCase{"org.mpris.MediaPlayer2.tune.instance7", "tune.instance7"},
                      DiscoveryCase{"org.mpris.MediaPlayer2.a.org.mpris.MediaPlayer2.b", "a.b"},
                      DiscoveryCase{"org.mpris.mediaplayer2.demo", nullptr},
                      DiscoveryCase{"org.mpris.MediaPlayer", nullptr},
                      DiscoveryCase{"org.example.MediaPlayer2.demo", nullptr},
                      // A proxy for other players, not one: that exact name only.
                      DiscoveryCase{"org.mpris.MediaPlayer2.playerctld", nullptr},
                      DiscoveryCase{"org.mpris.MediaPlayer2.playerctld.instance2",
                                    "playerctld.instance2"},
                      DiscoveryCase{"org.mpris.MediaPlayer2.playerctld2", "playerctld2"}),
    [](const auto& info) { return testName(info.param.busName); });

// What becomes of the chosen player while the program is still choosing shows in the lines after
// the first: its rules are in place before anything is read, so its change waits in the queue.
enum class Change { Pauses, TakenOver };

struct ChoosingCase {
    const char* what;
    const char* prefix;  // of the three players' names
    Change change;
};

void PrintTo(const ChoosingCase& c, std::ostream* os) {
    *os << c.what;
}

class ChangeWhileChoosing : public ::testing::TestWithParam<ChoosingCase> {};

TEST_P(ChangeWhileChoosing, ShowsInTheLineAfterTheFirst) {
    const ChoosingCase& c = GetParam();
    PrivateBus bus;
    PlayerState replaceable;
    replaceable.allowReplacement = true;
    const std::string prefix = c.prefix;
    auto players = startPlayers(bus, {prefix + "a", prefix + "b", prefix + "c"},
                                {replaceable, replaceable, replaceable});
    const std::vector<std::string> listed = listedPlayerNames(bus);
    ASSERT_EQ(listed.size(), 3u);
    auto listedAt = [&](size_t i) {
        for (auto& p : players) {
            if (p->busName() == listed[i]) return p.get();
        }
        return static_cast<FixturePlayer*>(nullptr);
    };
    // The first listed plays. The ordering reads it for the last time in its comparison with the
    // second, then compares the third with the second: the third's first read there (its third
    // Get) waits until the chosen player has changed.
    FixturePlayer* chosen = listedAt(0);
    FixturePlayer* third = listedAt(2);
    ASSERT_TRUE(chosen->setStatus(String("Playing")));
    ASSERT_TRUE(third->setAnswers({.holdAtGet = 3}));
    Process status = startStatus(bus);
    ASSERT_TRUE(eventually([&] { return third->gets() == 3; }, 10s)) << status.readAllStderr(0ms);
    ASSERT_EQ(chosen->gets(), 4);

    std::optional<FixturePlayer> successor;
    std::string now;  // the line of what the chosen name stands for now
    const std::string shortName =
        listed[0].rfind("org.mpris.MediaPlayer2.", 0) == 0 ? listed[0].substr(23) : listed[0];
    if (c.change == Change::Pauses) {
        ASSERT_TRUE(chosen->setStatus(String("Paused")));
        ASSERT_TRUE(chosen->emit());
        now = statusLine(false, "", "", "", shortName);
    } else {
        PlayerState second = taggedState("Paused", "2");
        second.replace = true;
        successor.emplace(bus, listed[0], second);
        now = statusLine(false, "artist 2", "album 2", "title 2", shortName);
    }
    ASSERT_TRUE(third->answerHeld());

    // A change of owner waiting when the choice is made has the chosen player read again first,
    // so the first line is already the new instance's; a pause shows what was read, then the
    // pause.
    EXPECT_EQ(status.readLine(10s),
              c.change == Change::Pauses ? statusLine(true, "", "", "", shortName) : now)
        << "the first line";
    EXPECT_EQ(status.readLine(3s), now) << "the change's own line";
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than changes";
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeWhileChoosing,
    ::testing::Values(ChoosingCase{"Pauses", "org.mpris.MediaPlayer2.", Change::Pauses},
                      ChoosingCase{"TakenOver", "org.mpris.MediaPlayer2.", Change::TakenOver},
                      // Names outside the rule for the namespace, each with a rule of its own.
                      ChoosingCase{"TakenOverWithoutADot", "org.mpris.MediaPlayer2",
                                   Change::TakenOver}),
    [](const auto& info) { return std::string(info.param.what); });

// No player at start: silence (also while names that are no player come and go), then the first
// MPRIS name to appear is read and its line written, and signals and its leaving are followed
// from then on.
class NoPlayer : public ::testing::TestWithParam<const char*> {};

TEST_P(NoPlayer, WaitsSilentlyThenFollowsThePlayerThatAppears) {
    PrivateBus bus;
    FixturePlayer other(bus, "org.example.Other");
    FixturePlayer lowerCase(bus, "org.mpris.mediaplayer2.early");
    Process status = startStatus(bus);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    {
        FixturePlayer late(bus, "org.example.Late");
        FixturePlayer lateLower(bus, "org.mpris.mediaplayer2.late");
        EXPECT_TRUE(late.emit(2));
        EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
        EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    }
    std::string busName = GetParam();
    std::string shortName =
        busName.size() > 23 && busName[22] == '.' ? busName.substr(23) : busName;
    FixturePlayer player(bus, busName, {String("Playing"), kSample.toValue(), {}});
    EXPECT_EQ(status.readLine(),
              statusLine(true, "The Examples", "Test Pressing", "Opening Track", shortName));
    ASSERT_TRUE(player.setStatus(String("Paused")));
    ASSERT_TRUE(player.emit());
    EXPECT_EQ(status.readLine(),
              statusLine(false, "The Examples", "Test Pressing", "Opening Track", shortName));
    EXPECT_EQ(other.gets() + lowerCase.gets(), 0);
    // Its leaving is seen as at start: the fatal stop at once.
    ASSERT_TRUE(player.releaseName());
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(panicLine(status.readAllStderr()), "panic: " + goneText(busName) + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Names, NoPlayer,
                         ::testing::Values("org.mpris.MediaPlayer2.demo", "org.mpris.MediaPlayer2",
                                           "org.mpris.MediaPlayer2demo"),
                         [](const auto& info) { return testName(info.param); });

// playerctld as it is while it follows no player: every read fails.
PlayerState playerctldFollowingNone() {
    PlayerState s = taggedState("Playing", "proxy");
    const std::pair<std::string, std::string> none{
        "com.github.altdesktop.playerctld.NoActivePlayer",
        "No player is being controlled by playerctld"};
    s.errors = {{"PlaybackStatus", none}, {"Metadata", none}};
    return s;
}

class PlayerctldAlone : public ::testing::TestWithParam<bool> {};

// On the bus at start, or appearing while the program waits: it is as if it were not there. The
// program waits, reads it never, and takes the first real player that comes.
TEST_P(PlayerctldAlone, IsNoPlayerAndTheProgramWaits) {
    const bool atStart = GetParam();
    PrivateBus bus;
    std::optional<FixturePlayer> proxy;
    if (atStart) proxy.emplace(bus, "org.mpris.MediaPlayer2.playerctld", playerctldFollowingNone());
    Process status = startStatus(bus);
    if (!atStart) {
        EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
        proxy.emplace(bus, "org.mpris.MediaPlayer2.playerctld", playerctldFollowingNone());
    }
    ASSERT_TRUE(proxy->emit());
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);

    FixturePlayer player(bus, "org.mpris.MediaPlayer2.real", taggedState("Paused", "1"));
    EXPECT_EQ(status.readLine(), statusLine(false, "artist 1", "album 1", "title 1", "real"));
    EXPECT_EQ(proxy->gets(), 0);
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(When, PlayerctldAlone, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtStart" : "WhileWaiting"; });

// Beside a real player: the real one is chosen, and each of its
// changes gives one line.
TEST(Playerctld, BesideARealPlayerTheRealOneIsChosen) {
    PrivateBus bus;
    FixturePlayer proxy(bus, "org.mpris.MediaPlayer2.playerctld", playerctldFollowingNone());
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.real", taggedState("Paused", "1"));
    Process status = startStatus(bus);
    const std::string paused = statusLine(false, "artist 1", "album 1", "title 1", "real");
    ASSERT_EQ(status.readLine(), paused) << status.readAllStderr(0ms);
    ASSERT_TRUE(player.emit());
    EXPECT_EQ(status.readLine(), paused);
    ASSERT_TRUE(player.setStatus(String("Playing")));
    ASSERT_TRUE(player.emit());
    EXPECT_EQ(status.readLine(), statusLine(true, "artist 1", "album 1", "title 1", "real"));
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than changes";
    EXPECT_EQ(proxy.gets(), 0);
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

}  // namespace

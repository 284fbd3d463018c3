// Players on a real dbus-daemon that strain the program: megabytes of metadata, answers of the
// wrong shape passed on by the daemon, and signals that carry unix fds, also more than the
// program's fd table has room for.

#include <gtest/gtest.h>

#include <chrono>

#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{400};

// Megabytes of text, non-ASCII included, in each field: the line carries every byte.
TEST(HostilePlayer, MegabytesOfMetadataGoWholeIntoTheLine) {
    std::string title, artist, album;
    for (int i = 0; title.size() < (6u << 20); ++i) title += "title \xC3\xA9 " + std::to_string(i);
    while (artist.size() < (1u << 20)) artist += "\xE2\x96\xB6 artist ";
    album.assign(1u << 20, 'a');

    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.big");
    ASSERT_TRUE(player.setStatus(String("Playing")));
    ASSERT_TRUE(player.setTrack({title, album, {artist, "second"}, {}}));
    Process status = startStatus(bus);
    const std::string expected = statusLine(true, artist + ", second", album, title, "big");
    auto line = status.readLine(30s);
    ASSERT_TRUE(line) << status.readAllStderr(0ms);
    EXPECT_EQ(line->size(), expected.size());
    EXPECT_TRUE(*line == expected) << "the line differs from the one expected";

    ASSERT_TRUE(player.emit());
    line = status.readLine(30s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(*line == expected) << "the line differs from the one expected";
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

// 60 MiB of bytes under a key the record never shows (cover art, say), legal on the session bus:
// the program decodes them as their bytes and keeps none of them, so it does its work within an
// address space of 1 GiB (a Value per byte needed 3.4 GB).
TEST(HostilePlayer, SixtyMegabytesOfBytesInTheMetadataFitInLittleRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers map address space of their own";
#endif
    const std::string big = "1000000000";  // the session bus's limits
    PrivateBus bus(
        {.limits = {
             {"max_message_size", big}, {"max_incoming_bytes", big}, {"max_outgoing_bytes", big}}});
    WirePlayer player(bus, "org.mpris.MediaPlayer2.art",
                      R"({"status": "Playing", "title": "T", "artist": ["A"], "album": "Al",
                          "extra_bytes": 62914560})");
    ProcessOptions options;
    options.argv = {"prlimit", "--as=1073741824", "--", statusBinary()};
    options.setEnv["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    Process status(std::move(options));
    const std::string line = statusLine(true, "A", "Al", "T", "art");
    EXPECT_EQ(status.readLine(60s), line) << status.readAllStderr(0ms);
    ASSERT_TRUE(player.startEmit(1));
    EXPECT_EQ(status.readLine(60s), line) << status.readAllStderr(0ms);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

// Answers of the wrong shape, sent by a player and passed on by the daemon as they are.
TEST(HostilePlayer, StatusAnswerWithTwoValuesIsAFatalStop) {
    PrivateBus bus;
    WirePlayer player(bus, "org.mpris.MediaPlayer2.odd",
                      R"({"status": "Playing", "replies": {"PlaybackStatus": "two_values"}})");
    Process status = startStatus(bus);
    EXPECT_TRUE(status.waitExit().isExit(2)) << status.waitExit();
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
    std::string err = status.readAllStderr();
    EXPECT_EQ(err.rfind("panic: dbus: property org.mpris.MediaPlayer2.Player.PlaybackStatus: reply "
                        "holds 2 values, not one\n\n",
                        0),
              0u)
        << err;
}

TEST(HostilePlayer, MetadataThatIsNoDictionaryGivesEmptyTrackFields) {
    PrivateBus bus;
    WirePlayer player(bus, "org.mpris.MediaPlayer2.odd",
                      R"({"status": "Playing", "title": "T", "artist": ["A"], "album": "Al",
                          "replies": {"Metadata": "metadata_string"}})");
    Process status = startStatus(bus);
    EXPECT_EQ(status.readLine(), statusLine(true, "", "", "", "odd")) << status.readAllStderr(0ms);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

// Signals that carry unix fds through the daemon: one line each, and no fd stays open.
TEST(HostilePlayer, SignalsWithUnixFdsLeaveNoFdOpen) {
    constexpr int kSignals = 300;
    PrivateBus bus;
    WirePlayer player(bus, "org.mpris.MediaPlayer2.fds",
                      R"({"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"})");
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "A", "Al", "T", "fds");
    ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);
    const int fds = openFdCount(status.pid());

    ASSERT_TRUE(player.emitWithFds(kSignals));
    for (int i = 0; i < kSignals; ++i) {
        auto got = status.readLine();
        ASSERT_TRUE(got) << "line " << i << " missing; " << status.readAllStderr(0ms);
        ASSERT_EQ(*got, line);
    }
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_EQ(openFdCount(status.pid()), fds);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

// A signal whose fds do not fit into the program's fd table comes with them cut short: the fds
// of every later message could no longer be told apart, so the connection ends, by a fault of
// ours and not the bus's end: a fatal stop that says why, never the orderly exit 0.
TEST(HostilePlayer, SignalWhoseFdsDoNotFitIsAFatalStop) {
    PrivateBus bus;
    WirePlayer player(bus, "org.mpris.MediaPlayer2.fds",
                      R"({"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"})");
    Process status = startStatus(bus);
    ASSERT_EQ(status.readLine(), statusLine(true, "A", "Al", "T", "fds"))
        << status.readAllStderr(0ms);
    // Room for two fds more than the program has open now: fewer than the signal brings, and
    // once the two that come are closed again, enough for what a sanitizer's checks open.
    const std::string room = std::to_string(openFdCount(status.pid()) + 2);
    Process limit({.argv = {"prlimit", "--pid", std::to_string(status.pid()),
                            "--nofile=" + room + ":" + room},
                   .out = Stdio::Null});
    ASSERT_TRUE(limit.waitExit().isExit(0)) << limit.readAllStderr();

    ASSERT_TRUE(player.emitWithFds(1, 4));
    ExitStatus exit = status.waitExit();
    EXPECT_TRUE(exit.isExit(2)) << exit;
    EXPECT_EQ(status.readLine(0ms), std::nullopt) << "a line for the cut-short signal";
    EXPECT_EQ(panicLine(status.readAllStderr()), "panic: read: file descriptors truncated\n\n");
}

}  // namespace

// Load: storms of signals from several players while the event loop is busy with the refreshes
// they cause, or stuck in writing a line. Every signal gives exactly one line, the daemon never
// drops or disconnects us (the reader keeps reading however far the loop is behind), and memory
// does not grow from one storm to the next.
//
// Every signal costs two round trips through the daemon to a python player, about 2,000 signals a
// second, so the suite runs two storms of 12,500; MPRIS_STORM_SIGNALS=100000 runs two of that.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr int kSenders = 4;

int stormSignals() {
    const char* n = std::getenv("MPRIS_STORM_SIGNALS");
    int count = n && *n ? std::atoi(n) : 12500;
    return std::max(kSenders, count / kSenders * kSenders);
}

struct Storm {
    int lines = 0;
    double seconds = 0;
    long busiestKiB = 0;  // VmRSS, sampled every 1,000 lines
    long afterKiB = 0;    // VmRSS once every line has come
};

TEST(Load, StormsOfSignalsGiveOneLineEachWithoutGrowth) {
    // The daemon drops what it cannot queue for us beyond this: a reader that stopped reading
    // while the loop is behind would lose signals. dbus-broker takes the limit as its share of a
    // quota per user, times max_connections_per_user (64): far more room there.
    PrivateBus bus({.limits = {{"max_outgoing_bytes", std::to_string(4 << 20)}}});
    std::vector<std::unique_ptr<WirePlayer>> players;
    players.push_back(std::make_unique<WirePlayer>(
        bus, "org.mpris.MediaPlayer2.p0",
        R"({"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"})"));
    for (int i = 1; i < kSenders; ++i)
        players.push_back(std::make_unique<WirePlayer>(
            bus, "org.mpris.MediaPlayer2.p" + std::to_string(i), R"({"status": "Paused"})"));
    WirePlayer& chosen = *players[0];
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "A", "Al", "T", "p0");
    ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);

    // Warm up, so that the resting size includes what any run of the loop needs.
    ASSERT_TRUE(chosen.startEmit(200));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(status.readLine(), line);
    const long resting = residentKiB(status.pid());

    const int total = stormSignals();
    auto storm = [&](Storm& s) {
        const int getsBefore = chosen.gets();
        auto start = std::chrono::steady_clock::now();
        for (auto& p : players) ASSERT_TRUE(p->startEmit(total / kSenders));
        while (s.lines < total) {
            auto got = status.readLine(30s);
            if (!got) break;
            ASSERT_EQ(*got, line) << "line " << s.lines;
            if (++s.lines % 1000 == 0)
                s.busiestKiB = std::max(s.busiestKiB, residentKiB(status.pid()));
        }
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (auto& p : players) EXPECT_TRUE(p->emitted()) << "a player could not send all";
        EXPECT_EQ(s.lines, total) << status.readAllStderr(0ms);
        EXPECT_EQ(status.readLine(1s), std::nullopt) << "more lines than signals";
        EXPECT_EQ(chosen.gets() - getsBefore, 2 * total) << "not one refresh per signal";
        ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                    << status.readAllStderr(0ms);
        s.afterKiB = residentKiB(status.pid());
        std::cout << "storm: " << total << " signals from " << kSenders << " players, " << s.lines
                  << " lines in " << s.seconds << " s; VmRSS resting " << resting
                  << " KiB, busiest " << s.busiestKiB << " KiB, after " << s.afterKiB << " KiB\n";
    };
    Storm first, second;
    ASSERT_NO_FATAL_FAILURE(storm(first));
    ASSERT_NO_FATAL_FAILURE(storm(second));
    std::cout << "VmHWM " << residentKiB(status.pid(), "VmHWM:") << " KiB\n";
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory on purpose
    // What one storm took is there for the next: a second storm needs no more memory (generous,
    // as the allocator decides what it gives back).
    EXPECT_LT(second.busiestKiB, first.busiestKiB + (first.busiestKiB - resting) / 4 + 1024);
#endif
}

// The loop is stuck in a write (nobody reads stdout) while signals keep coming: they are still
// read off the socket, far beyond what the daemon would queue for us, and each gives its line
// once stdout is read again. The player waits, every chunk of signals, for our answer to a Ping
// sent behind it, which comes only once everything before it has been read: so the daemon's
// queue for us stays far below its bound however slowly a loaded machine runs us, and while the
// loop is stuck only the connection's reader thread can answer. Were nobody reading, the
// emitting would stall.
TEST(Load, SignalsAreReadWhileTheLoopIsStuckInAWrite) {
    // Lines of about 2 KB: the 1 MiB pipe of stdout is full after some 500, so the first 1,000
    // signals leave the loop stuck; the 20,000 after them are about 4.6 MB on the wire, where
    // the daemon drops what it would queue for us beyond 1 MiB.
    constexpr int kFill = 1000, kSignals = 20000;
    PrivateBus bus({.limits = {{"max_outgoing_bytes", std::to_string(1 << 20)}}});
    const std::string title(1000, 't');
    WirePlayer player(
        bus, "org.mpris.MediaPlayer2.p",
        R"({"status": "Playing", "title": ")" + title + R"(", "artist": ["A"], "album": "Al"})");
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "A", "Al", title, "p");
    ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);
    const int gets = player.gets();
    const std::optional<std::string> us = uniqueNameOf(bus, status.pid());
    ASSERT_TRUE(us);

    ASSERT_TRUE(player.startEmit(kFill, *us));
    ASSERT_TRUE(player.emitted(60s)) << "the first signals were not read";
    ASSERT_TRUE(eventually([&] { return blockedInPipeWrite(status.pid()); }, 30s))
        << "the loop is not stuck in a write";
    ASSERT_TRUE(player.startEmit(kSignals, *us));
    ASSERT_TRUE(player.emitted(120s)) << "the signals were not read while the loop was stuck";
    EXPECT_TRUE(blockedInPipeWrite(status.pid())) << "the loop got out of its write by itself";

    int seen = 0;
    while (seen < kFill + kSignals) {
        auto got = status.readLine(30s);
        if (!got) break;
        ASSERT_EQ(*got, line) << "line " << seen;
        ++seen;
    }
    EXPECT_EQ(seen, kFill + kSignals) << "signals lost";
    EXPECT_EQ(status.readLine(1s), std::nullopt) << "more lines than signals";
    EXPECT_EQ(player.gets() - gets, 2 * (kFill + kSignals));
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

}  // namespace

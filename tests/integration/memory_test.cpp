// Memory that a peer decides: the program's resident size follows what it reads (three texts and
// a status), not what players and other peers send it. A legal reply or signal of tens of MiB
// costs about its own size while it is read and nothing once it has been, whatever its shape; a
// flood of signals that nobody subscribed to costs nothing while the program is stalled.
//
// The figures come from /proc/PID/status: VmRSS at rest and after, VmHWM for the peak. They are
// printed, so a failure shows how far off the program was.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "harness/build_config.h"
#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{400};
constexpr long kKiB = 1024;
constexpr size_t kMiB = 1u << 20;
// Back where it started after a big message: room for what the allocator keeps of a run through
// the loop, far less than any of the messages.
constexpr long kGivenBackKiB = 8 * kKiB;

constexpr const char* kSanitizedReason =
    "a sanitizer's shadow memory and quarantine make the resident size say nothing of what the "
    "program holds";

// The session bus's own limits: a message up to the protocol's 128 MiB, and room for it in the
// daemon's queues. dbus-broker takes messages of that size without being told.
BusOptions roomyBus() {
    const std::string big = "1000000000";
    return {.limits = {{"max_message_size", big},
                       {"max_incoming_bytes", big},
                       {"max_outgoing_bytes", big}}};
}

enum class Carrier {
    Reply,   // the chosen player's answer to Get Metadata, on the refresh after a signal
    Signal,  // a PropertiesChanged broadcast by another peer, which the match rule routes to us
};

struct BigCase {
    const char* name;
    Carrier carrier;
    const char* shape;  // wire_player.py's "big": the array under a key nobody reads
    size_t bytes;
};

std::ostream& operator<<(std::ostream& os, const BigCase& c) {
    return os << c.name;
}

class HugeArray : public ::testing::TestWithParam<BigCase> {};

// One legal array of many small elements beside the three texts: the line shows the texts, the
// peak stays within 1.5 times the message above the resting size (the message itself, read
// where it was received, and room to spare; a second copy of the body breaks it, a decoded
// tree costs many times it), and it all goes back.
//
// The big message comes on a later refresh, not at start: the resting size is then the same
// process's, measured after its first line, with everything the loop needs already in place.
TEST_P(HugeArray, CostsLittleMoreThanItsSizeAndIsGivenBack) {
    if (config::kSanitized) GTEST_SKIP() << kSanitizedReason;
    const BigCase& c = GetParam();
    PrivateBus bus(roomyBus());
    WirePlayer player(bus, "org.mpris.MediaPlayer2.big",
                      R"({"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"})");
    std::optional<WirePlayer> other;
    if (c.carrier == Carrier::Signal) other.emplace(bus, "org.example.Other");
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "A", "Al", "T", "big");
    ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);
    const long resting = residentKiB(status.pid());

    if (c.carrier == Carrier::Reply) {
        ASSERT_TRUE(player.setBigMetadata(c.shape, c.bytes, 60s));
        ASSERT_TRUE(player.startEmit(1));
    } else {
        ASSERT_TRUE(other->sendBigSignal(c.shape, c.bytes, 60s));
    }
    auto got = status.readLine(120s);
    ASSERT_TRUE(got) << "no line after the big message; " << status.readAllStderr(0ms);
    EXPECT_EQ(*got, line);

    const long peak = residentKiB(status.pid(), "VmHWM:");
    const long bound = resting + static_cast<long>(c.bytes / kKiB) * 3 / 2;
    long after = -1;
    const bool givenBack = eventually(
        [&] {
            after = residentKiB(status.pid());
            return after >= 0 && after <= resting + kGivenBackKiB;
        },
        5s);
    std::cout << c.name << ": " << c.bytes / kMiB << " MiB of " << c.shape << "; VmRSS resting "
              << resting << " KiB, VmHWM " << peak << " KiB (+" << (peak - resting) / kKiB
              << " MiB, bound +" << (bound - resting) / kKiB << "), VmRSS after " << after
              << " KiB (+" << (after - resting) / kKiB << " MiB)\n";
    EXPECT_LE(peak, bound) << "peak VmHWM " << peak << " KiB against " << resting
                           << " KiB at rest: more than 1.5 times the message";
    EXPECT_TRUE(givenBack) << "VmRSS " << after << " KiB stays more than " << kGivenBackKiB / kKiB
                           << " MiB above its resting " << resting << " KiB";
    ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than signals";
}

// 60 MiB: well inside the protocol's 64 MiB for one array, some 15 million elements of the
// smallest shapes.
constexpr size_t kReplyBytes = 60 * kMiB;
constexpr size_t kSignalBytes = 32 * kMiB;

INSTANTIATE_TEST_SUITE_P(
    Memory, HugeArray,
    ::testing::Values(BigCase{"ReplyBytes", Carrier::Reply, "ay", kReplyBytes},
                      BigCase{"ReplyVariantsOfBytes", Carrier::Reply, "av", kReplyBytes},
                      BigCase{"ReplyEmptyArrays", Carrier::Reply, "aay", kReplyBytes},
                      BigCase{"ReplyEmptyStrings", Carrier::Reply, "as", kReplyBytes},
                      BigCase{"ReplyStructsOfBytes", Carrier::Reply, "a(yyyy)", kReplyBytes},
                      // The entries in the Metadata itself, not in a value of their own: a reader
                      // must step over each of them (no length skips them all), and every key
                      // differs, so a map of them grows as much as a list.
                      BigCase{"ReplyEntriesInTheMetadata", Carrier::Reply, "a{sv}", kReplyBytes},
                      // A signal's body is nobody's to read: the route alone makes the refresh.
                      BigCase{"SignalBytes", Carrier::Signal, "ay", kSignalBytes},
                      BigCase{"SignalVariantsOfBytes", Carrier::Signal, "av", kSignalBytes}),
    [](const ::testing::TestParamInfo<BigCase>& info) { return std::string(info.param.name); });

// Stdout stalled (a bar that stopped reading) while another peer sends thousands of signals with
// long object paths of their own straight to our unique name, where no match rule keeps them
// out, among the chosen player's properties signals. The reader goes on reading; what it keeps
// of the strangers' signals must be nothing, and each of the player's signals still gives its
// line once stdout is read again.
//
// Why 16 MiB: what the program may rightly hold meanwhile is the read buffer for one 256 KiB
// message, the player's 500 waiting signals at a fixed few bytes each, and the allocator's slack:
// a few MiB. Even 3 % of the 500 MiB of paths would pass it.
TEST(Memory, SignalsToUsWhileStalledCostNoMoreThanTheirRoutes) {
    if (config::kSanitized) GTEST_SKIP() << kSanitizedReason;
    constexpr int kRounds = 10;
    constexpr int kNoisePerRound = 200;         // 2,000 in all
    constexpr size_t kPathBytes = 256 * 1024;   // 500 MiB of paths in all
    constexpr int kFill = 300, kPerRound = 20;  // the chosen player's signals
    constexpr long kGrowthKiB = 16 * kKiB;
    PrivateBus bus(roomyBus());
    // Lines of about 8 KB: stdout's 1 MiB pipe is full after some 130.
    const std::string title(4000, 't');
    WirePlayer chosen(
        bus, "org.mpris.MediaPlayer2.p",
        R"({"status": "Playing", "title": ")" + title + R"(", "artist": ["A"], "album": "Al"})");
    WirePlayer noisy(bus, "org.example.Noisy");
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "A", "Al", title, "p");
    ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);
    const std::optional<std::string> us = uniqueNameOf(bus, status.pid());
    ASSERT_TRUE(us) << "no unique name for the program";
    const long resting = residentKiB(status.pid());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(chosen.startEmit(kFill));
    ASSERT_TRUE(chosen.emitted(30s));
    ASSERT_TRUE(eventually([&] { return blockedInPipeWrite(status.pid()); }, 10s))
        << "the loop is not stuck in a write";
    int signals = kFill;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(noisy.sendNoise(*us, kNoisePerRound, kPathBytes, 60s)) << "round " << round;
        // Sent after the daemon routed the noise, so queued behind it: the last line comes only
        // once the reader has read every noisy signal.
        ASSERT_TRUE(chosen.startEmit(kPerRound));
        ASSERT_TRUE(chosen.emitted(30s));
        signals += kPerRound;
    }
    EXPECT_TRUE(blockedInPipeWrite(status.pid())) << "stdout was not stalled all along";
    const double sent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int lines = 0;
    while (lines < signals) {
        auto got = status.readLine(30s);
        if (!got) break;
        ASSERT_EQ(*got, line) << "line " << lines;
        ++lines;
    }
    EXPECT_EQ(lines, signals) << "not one line per signal of the player; "
                              << status.readAllStderr(0ms);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than signals";
    ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);

    const long peak = residentKiB(status.pid(), "VmHWM:");
    std::cout << kRounds * kNoisePerRound << " signals of " << kPathBytes / 1024
              << " KiB paths and " << signals << " of the player's, sent in " << sent
              << " s; VmRSS resting " << resting << " KiB, VmHWM " << peak << " KiB (+"
              << (peak - resting) / kKiB << " MiB)\n";
    EXPECT_LT(peak - resting, kGrowthKiB) << "the stalled program kept what strangers sent it";
}

// Another player's name taken and dropped in a loop (a browser takes and drops its name as
// playback starts and stops; a program may do it on purpose) while the program cannot act on the
// news: its stdout stalled after the first line, or its first read of the only player held while
// it chooses. No other name's change is news once the choice is made, and while it chooses what a
// name's changes cost is one entry whatever their number, so the resident size stays where it
// was; and each of the chosen player's own signals still gives its line.
//
// Why 16 MiB: the 200,000 changes of owner, kept one by one with their three names (the churned
// name is 249 bytes), would be some 60 MiB; what the program may rightly hold meanwhile is its
// read buffer, the player's few hundred waiting signals and the allocator's slack.
enum class Held { Stdout, Choice };

void PrintTo(Held h, std::ostream* os) {
    *os << (h == Held::Stdout ? "stdout stalled" : "the choice held");
}

class NameChurn : public ::testing::TestWithParam<Held> {};

TEST_P(NameChurn, CostsNoMoreThanAnEntryWhateverItsLength) {
    if (config::kSanitized) GTEST_SKIP() << kSanitizedReason;
    constexpr int kCycles = 100000;
    constexpr int kFill = 300, kAfter = 20;  // the chosen player's signals
    constexpr long kGrowthKiB = 16 * kKiB;
    const std::string churned = "org.mpris.MediaPlayer2.churn." + std::string(220, 'x');
    const bool choosing = GetParam() == Held::Choice;
    PrivateBus bus;
    // Lines of about 8 KB: stdout's 1 MiB pipe is full after some 130.
    const std::string title(4000, 't');
    WirePlayer chosen(bus, "org.mpris.MediaPlayer2.p",
                      R"({"status": "Playing", "title": ")" + title +
                          R"(", "artist": ["A"], "album": "Al")" +
                          (choosing ? R"(, "hold_at": 1})" : "}"));
    WirePlayer churner(bus, "org.example.Churner");
    Process status = startStatus(bus);
    const std::string line = statusLine(true, "A", "Al", title, "p");
    int signals = 0;
    if (choosing) {
        ASSERT_TRUE(chosen.holding()) << status.readAllStderr(0ms);
    } else {
        ASSERT_EQ(status.readLine(), line) << status.readAllStderr(0ms);
    }
    const long resting = residentKiB(status.pid());
    if (!choosing) {
        ASSERT_TRUE(chosen.startEmit(kFill));
        ASSERT_TRUE(chosen.emitted(30s));
        signals += kFill;
        ASSERT_TRUE(eventually([&] { return blockedInPipeWrite(status.pid()); }, 10s))
            << "the loop is not stuck in a write";
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(churner.churn(churned, kCycles, 100s)) << "the churn did not end";
    const double churning =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Sent after the churn, so queued behind whatever of it reached the program.
    ASSERT_TRUE(chosen.startEmit(kAfter));
    ASSERT_TRUE(chosen.emitted(30s));
    signals += kAfter;
    if (choosing) {
        ASSERT_TRUE(chosen.release());
    } else {
        EXPECT_TRUE(blockedInPipeWrite(status.pid())) << "stdout was not stalled all along";
    }

    int lines = choosing ? -1 : 0;  // the first line, when it comes only now
    while (lines < signals) {
        auto got = status.readLine(30s);
        if (!got) break;
        ASSERT_EQ(*got, line) << "line " << lines;
        ++lines;
    }
    EXPECT_EQ(lines, signals) << "not one line per signal of the player; "
                              << status.readAllStderr(0ms);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than signals";
    ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);

    const long peak = residentKiB(status.pid(), "VmHWM:");
    std::cout << 2 * kCycles << " changes of owner of a " << churned.size() << "-byte name in "
              << churning << " s; VmRSS resting " << resting << " KiB, VmHWM " << peak << " KiB (+"
              << (peak - resting) << " KiB)\n";
    EXPECT_LT(peak - resting, kGrowthKiB) << "the program kept another name's every change";
}

INSTANTIATE_TEST_SUITE_P(Memory, NameChurn, ::testing::Values(Held::Stdout, Held::Choice),
                         [](const auto& info) {
                             return info.param == Held::Stdout ? "WhileStdoutIsStalled"
                                                               : "WhileItChooses";
                         });

}  // namespace

// The real binary against a fake bus whose answers to its calls are of the wrong shape, broken, or
// preceded by broken ones: each call either fails with a clear text (a fatal stop, exit 2) or
// goes on with the answer that holds, as the program's rules for that call say.

#include <gtest/gtest.h>

#include <chrono>

#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{400};

struct ReplyCase {
    const char* name;
    const char* config;  // members added to the fake bus's config
    // Either the first line the program writes (and it goes on), or the text of its fatal stop.
    std::string line;
    const char* panic = nullptr;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kPlaying = statusLine(true, "A", "Al", "T", "fake");
const std::string kPlayingNoTrack = statusLine(true, "", "", "", "fake");
const char* kBadUtf8 = "malformed D-Bus message: string not valid UTF-8 or with an embedded NUL";

class AnswerAtStartup : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(AnswerAtStartup, FailsWithItsTextOrGoesOn) {
    const ReplyCase& c = GetParam();
    FakeBus bus(std::string(R"({"players": {"org.mpris.MediaPlayer2.fake":
        {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"}}, )") +
                c.config + "}");
    Process status = startStatusAt(bus.address());
    if (c.panic) {
        EXPECT_TRUE(status.waitExit(30s).isExit(2)) << status.waitExit();
        EXPECT_EQ(status.readLine(0ms), std::nullopt) << "a line before the fatal stop";
        EXPECT_EQ(status.pendingOutput(), "");
        std::string err = status.readAllStderr();
        EXPECT_EQ(panicLine(err), "panic: " + std::string(c.panic) + "\n\n") << err << bus.log();
        return;
    }
    EXPECT_EQ(status.readLine(30s), c.line) << status.readAllStderr(0ms) << bus.log();
    // It goes on: the next signal gives the next line.
    ASSERT_TRUE(bus.command("signal"));
    EXPECT_TRUE(status.readLine()) << status.readAllStderr(0ms);
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerAtStartup,
    ::testing::Values(
        // The stream right after the authentication is not a message.
        ReplyCase{"GarbageAfterAuthentication",
                  R"("auth": {"after_begin": "474152424147450d0a00000000000000"})", "",
                  "D-Bus message with an unknown byte order"},
        ReplyCase{"HelloNotAString", R"("rules": {"Hello#1": "hello_number"})", "",
                  "dbus: unexpected reply to Hello"},
        // ListNames must be exactly one array of strings.
        ReplyCase{"ListNamesOneString", R"("rules": {"ListNames#1": "names_string"})", "",
                  R"(dbus: ListNames reply of signature "s", not "as")"},
        ReplyCase{"ListNamesTwoLists", R"("rules": {"ListNames#1": "names_two_lists"})", "",
                  R"(dbus: ListNames reply of signature "asas", not "as")"},
        ReplyCase{"ListNamesNothing", R"("rules": {"ListNames#1": "names_none"})", "",
                  R"(dbus: ListNames reply of signature "", not "as")"},
        ReplyCase{"ListNamesInAVariant", R"("rules": {"ListNames#1": "names_variant"})", "",
                  R"(dbus: ListNames reply of signature "v", not "as")"},
        ReplyCase{"ListNamesError", R"("rules": {"ListNames#1": "error_text"})", "", "odd status"},
        // A status read is one value; an error reply's text is its first string, else its name.
        ReplyCase{"StatusTwoValues", R"("rules": {"Get PlaybackStatus#1": "two_values"})", "",
                  "dbus: property org.mpris.MediaPlayer2.Player.PlaybackStatus: reply holds 2 "
                  "values, not one"},
        ReplyCase{"StatusNoValue", R"("rules": {"Get PlaybackStatus#1": "no_value"})", "",
                  "dbus: property org.mpris.MediaPlayer2.Player.PlaybackStatus: reply holds 0 "
                  "values, not one"},
        ReplyCase{"StatusErrorWithText", R"("rules": {"Get PlaybackStatus#1": "error_text"})", "",
                  "odd status"},
        ReplyCase{"StatusErrorWithANumber", R"("rules": {"Get PlaybackStatus#1": "error_number"})",
                  "", "org.example.Error.Odd"},
        ReplyCase{"StatusErrorWithNothing", R"("rules": {"Get PlaybackStatus#1": "error_no_body"})",
                  "", "org.example.Error.Odd"},
        // A single value that is no variant is taken with its own signature.
        ReplyCase{"StatusPlainString", R"("rules": {"Get PlaybackStatus#1": "plain_string"})",
                  kPlaying},
        ReplyCase{"StatusPlainList", R"("rules": {"Get PlaybackStatus#1": "plain_string_list"})",
                  kPlaying},
        // A failed or unusable metadata read leaves the new record's track fields empty.
        ReplyCase{"MetadataTwoValues", R"("rules": {"Get Metadata#1": "two_values"})",
                  kPlayingNoTrack},
        ReplyCase{"MetadataNoValue", R"("rules": {"Get Metadata#1": "no_value"})", kPlayingNoTrack},
        ReplyCase{"MetadataError", R"("rules": {"Get Metadata#1": "error_number"})",
                  kPlayingNoTrack},
        ReplyCase{"MetadataNotADictionary", R"("rules": {"Get Metadata#1": "metadata_string"})",
                  kPlayingNoTrack},
        // An answer whose header holds but whose body breaks a rule is the call's failure.
        ReplyCase{"HelloBrokenFirst", R"("rules": {"Hello#1": "bad_utf8_first"})", "", kBadUtf8},
        ReplyCase{"ListNamesBrokenFirst", R"("rules": {"ListNames#1": "bad_utf8_first"})", "",
                  kBadUtf8},
        ReplyCase{"StatusBrokenFirst", R"("rules": {"Get PlaybackStatus#1": "bad_utf8_first"})", "",
                  kBadUtf8},
        ReplyCase{"StatusFdWithoutFd",
                  R"("rules": {"Get PlaybackStatus#1": "fd_variant_without_fd"})", "",
                  "malformed D-Bus message: unix fd index beyond the fds of the message"},
        // One whose header breaks a rule says nothing sure about its call: skipped.
        ReplyCase{"StatusSerialZeroFirst",
                  R"("rules": {"Get PlaybackStatus#1": "serial_zero_first"})", kPlaying},
        // An answer to a call never made is dropped, not taken for this one.
        ReplyCase{"StatusOtherSerialFirst",
                  R"("rules": {"Get PlaybackStatus#1": "other_serial_first"})", kPlaying},
        ReplyCase{"MetadataBrokenFirst", R"("rules": {"Get Metadata#1": "bad_utf8_first"})",
                  kPlayingNoTrack},
        // Broken only after what the program reads of it: the same, as the whole is checked.
        ReplyCase{"StatusBytesAfterItsValue",
                  R"("rules": {"Get PlaybackStatus#1": "bytes_after_the_value"})", "",
                  "malformed D-Bus message: bytes left over after the values of the body"},
        ReplyCase{"MetadataBrokenAfterTheKeys",
                  R"("rules": {"Get Metadata#1": "metadata_broken_after_the_keys"})",
                  kPlayingNoTrack},
        ReplyCase{"MetadataBytesAfterItsValue",
                  R"("rules": {"Get Metadata#1": "bytes_after_the_value"})", kPlayingNoTrack},
        // A rule the daemon refuses only means fewer lines.
        ReplyCase{"SubscriptionsRefused",
                  R"("rules": {"AddMatch#1": "error_text", "AddMatch#2": "error_text"})", kPlaying},
        // The answer breaks the stream: the call fails with what ended the connection.
        ReplyCase{"StatusCutShort", R"("rules": {"Get PlaybackStatus#1": "cut_short_then_close"})",
                  "", "unexpected EOF"},
        ReplyCase{"StatusOver128MiB", R"("rules": {"Get PlaybackStatus#1": "over_128mib"})", "",
                  "D-Bus message longer than 128 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal read with the subscription's reply is queued, not lost.
TEST(Subscription, ASignalInTheSameReadAsItsReplyGivesALine) {
    FakeBus bus(R"({"players": {"org.mpris.MediaPlayer2.fake":
        {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"}},
        "rules": {"AddMatch#1": "then_signal"}})");
    Process status = startStatusAt(bus.address());
    EXPECT_EQ(status.readLine(30s), kPlaying) << status.readAllStderr(0ms) << bus.log();
    EXPECT_EQ(status.readLine(30s), kPlaying) << status.readAllStderr(0ms) << bus.log();
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt);
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

// A subscription that gets no answer in time is no refusal: without its rule the program would
// go on blind (a chosen player's leaving never told), so it is the fatal stop that names whom it
// waited for, wherever the program subscribes: at start, while it waits for a first player, and
// when it narrows its rules after the first line.
struct UnansweredCase {
    const char* name;
    const char* config;  // members added to the fake bus's config
    bool firstLine;      // the stop comes after the first line
};

void PrintTo(const UnansweredCase& c, std::ostream* os) {
    *os << c.name;
}

class UnansweredSubscription : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredSubscription, IsAFatalStopNamingTheDaemon) {
    const UnansweredCase& c = GetParam();
    FakeBus bus(std::string(R"({"players": {"org.mpris.MediaPlayer2.fake":
        {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"}}, )") +
                c.config + "}");
    Process status = startStatusAt(bus.address());
    if (c.firstLine) {
        EXPECT_EQ(status.readLine(30s), kPlaying) << bus.log();
    }
    ExitStatus exit = status.waitExit(40s);
    EXPECT_TRUE(exit.isExit(2)) << exit << "\n" << bus.log();
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
    EXPECT_EQ(panicLine(status.readAllStderr()),
              "panic: dbus: no reply within 25 s from org.freedesktop.DBus "
              "(org.freedesktop.DBus.AddMatch)\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredSubscription,
    ::testing::Values(
        // The daemon stops reading us as we subscribe, a burst of a peer's Pings answered ahead
        // of the second AddMatch: it waits unsent, and is withdrawn at its deadline.
        UnansweredCase{"NeverSent", R"("rules": {"AddMatch#1": "pings_then_deaf"})", false},
        UnansweredCase{"SentButNeverAnswered", R"("rules": {"AddMatch#2": "hold"})", false},
        // No player yet: the rule for every name's changes while it waits.
        UnansweredCase{
            "WhileWaitingForAPlayer",
            R"("names": ["org.freedesktop.DBus", ":1.7"], "rules": {"AddMatch#3": "hold"})", false},
        // The chosen name's own rule, added after the first line.
        UnansweredCase{"TheChosenNamesRule", R"("rules": {"AddMatch#3": "hold"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The real binary against a fake bus that sends it hostile bytes: messages that break a rule of
// the D-Bus wire format are skipped and the connection goes on, messages at a limit are taken,
// and a stream that cannot be read on ends the connection: a fatal stop when we cannot take what
// came, the orderly end when the bus closed it. Nothing crashes, hangs or leaks fds.

#include <gtest/gtest.h>

#include <chrono>

#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr milliseconds kQuiet{400};

// One playing player behind the fake bus.
const char* kOnePlayer =
    R"({"players": {"org.mpris.MediaPlayer2.fake":
        {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"}}})";

std::string fakeLine() {
    return statusLine(true, "A", "Al", "T", "fake");
}

enum class Outcome {
    Taken,    // a signal like any other: one line
    Skipped,  // fails validation, is for nobody or is no signal the program follows: no line,
              // the connection goes on
    Ends,     // the bus closes the stream inside a message: the orderly end (0)
    Fails,    // a stream we cannot read on: the connection ends, and the program with exit 2
};

struct Injection {
    const char* name;  // INJECTIONS of fake_bus_server.py
    Outcome outcome;
    const char* panic = nullptr;  // for Fails: the fatal stop's text
};

void PrintTo(const Injection& i, std::ostream* os) {
    *os << i.name;
}

class WhileIdle : public ::testing::TestWithParam<Injection> {};

// The program waits on an empty queue when the message comes; a good signal follows it.
TEST_P(WhileIdle, MessageGetsItsOutcome) {
    const Injection& c = GetParam();
    FakeBus bus(kOnePlayer);
    Process status = startStatusAt(bus.address());
    ASSERT_EQ(status.readLine(), fakeLine()) << status.readAllStderr(0ms) << bus.log();
    const int fds = openFdCount(status.pid());
    const int gets = bus.calls("Get PlaybackStatus");

    ASSERT_TRUE(bus.command(std::string("inject ") + c.name, 60s)) << bus.log();
    if (c.outcome == Outcome::Ends || c.outcome == Outcome::Fails) {
        bus.command("signal", 1s);  // the bus may be gone already
        const ExitStatus exit = status.waitExit(30s);
        EXPECT_EQ(status.readLine(0ms), std::nullopt) << "a line after the end";
        EXPECT_EQ(status.pendingOutput(), "");
        if (c.outcome == Outcome::Ends) {
            EXPECT_TRUE(exit.isExit(0)) << exit;
            EXPECT_EQ(status.readAllStderr(), "");
        } else {
            EXPECT_TRUE(exit.isExit(2)) << exit;
            EXPECT_EQ(panicLine(status.readAllStderr()), "panic: " + std::string(c.panic) + "\n\n");
        }
        return;
    }
    ASSERT_TRUE(bus.command("signal"));
    const int expected = c.outcome == Outcome::Taken ? 2 : 1;
    for (int i = 0; i < expected; ++i) {
        auto line = status.readLine(30s);
        ASSERT_TRUE(line) << "line " << i << " missing; " << status.readAllStderr(0ms);
        EXPECT_EQ(*line, fakeLine());
    }
    EXPECT_EQ(status.readLine(kQuiet), std::nullopt) << "more lines than signals taken";
    EXPECT_EQ(bus.calls("Get PlaybackStatus") - gets, expected);
    ASSERT_FALSE(status.poll()) << "the program ended: " << *status.poll() << "\n"
                                << status.readAllStderr(0ms);
    // Whatever fds came with the message are closed again.
    EXPECT_EQ(openFdCount(status.pid()), fds);
    EXPECT_EQ(status.readAllStderr(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhileIdle,
    ::testing::Values(
        // Header rules.
        Injection{"serial_zero", Outcome::Skipped},
        Injection{"path_double_slash", Outcome::Skipped},
        Injection{"path_relative", Outcome::Skipped},
        Injection{"path_trailing_slash", Outcome::Skipped},
        Injection{"path_as_string", Outcome::Skipped}, Injection{"no_member", Outcome::Skipped},
        Injection{"known_field_wrong_type", Outcome::Skipped},
        Injection{"field_twice", Outcome::Skipped}, Injection{"unknown_field", Outcome::Taken},
        Injection{"unknown_type", Outcome::Skipped}, Injection{"big_endian", Outcome::Taken},
        // Names: 255 bytes at most.
        // A valid 255-byte interface is no signal the program follows (names_test checks the
        // limit itself).
        Injection{"interface_255", Outcome::Skipped}, Injection{"interface_256", Outcome::Skipped},
        Injection{"member_255", Outcome::Taken}, Injection{"member_256", Outcome::Skipped},
        Injection{"sender_255", Outcome::Taken}, Injection{"sender_256", Outcome::Skipped},
        // Signatures and nesting: 255 bytes, 32 arrays, 32 structs, 64 in all.
        Injection{"signature_255", Outcome::Taken},
        Injection{"bad_signature_field", Outcome::Skipped}, Injection{"arrays_32", Outcome::Taken},
        Injection{"arrays_33", Outcome::Skipped}, Injection{"structs_32", Outcome::Taken},
        Injection{"structs_33", Outcome::Skipped}, Injection{"nesting_64", Outcome::Taken},
        Injection{"nesting_65", Outcome::Skipped}, Injection{"variants_1000", Outcome::Skipped},
        // Strings: valid UTF-8 without NUL, NUL-terminated.
        Injection{"utf8_valid_nonascii", Outcome::Taken},
        Injection{"utf8_invalid_byte", Outcome::Skipped},
        Injection{"utf8_overlong", Outcome::Skipped}, Injection{"utf8_surrogate", Outcome::Skipped},
        Injection{"utf8_beyond_10ffff", Outcome::Skipped},
        Injection{"utf8_cut_short", Outcome::Skipped}, Injection{"utf8_in_array", Outcome::Skipped},
        Injection{"utf8_in_dict_key", Outcome::Skipped},
        Injection{"nul_in_string", Outcome::Skipped},
        Injection{"nul_in_variant_string", Outcome::Skipped},
        Injection{"string_without_nul", Outcome::Skipped},
        // Body rules.
        Injection{"boolean_2", Outcome::Skipped}, Injection{"padding_not_zero", Outcome::Skipped},
        Injection{"body_left_over", Outcome::Skipped},
        Injection{"body_cut_short", Outcome::Skipped},
        Injection{"body_without_signature", Outcome::Skipped},
        Injection{"array_length_not_multiple", Outcome::Skipped},
        // Sizes: arrays of 64 MiB, messages of 128 MiB.
        Injection{"array_64mib", Outcome::Taken}, Injection{"array_64mib_plus_1", Outcome::Skipped},
        Injection{"message_128mib", Outcome::Taken},
        Injection{"length_over_128mib", Outcome::Fails, "D-Bus message longer than 128 MiB"},
        // Unix fds: closed whatever becomes of the message.
        Injection{"unix_fd_declared_and_sent", Outcome::Taken},
        Injection{"unix_fds_three", Outcome::Taken},
        // A message takes only the fds it declares; one that claims none is taken without
        // them, and fds that no message claims are closed.
        Injection{"unix_fd_undeclared", Outcome::Taken},
        Injection{"unix_fd_count_mismatch", Outcome::Skipped},
        Injection{"unix_fd_index_beyond", Outcome::Skipped},
        Injection{"unix_fd_declared_not_sent", Outcome::Skipped},
        // Replies nobody waits for, and a call to us.
        Injection{"reply_unknown_serial", Outcome::Skipped},
        Injection{"error_unknown_serial", Outcome::Skipped},
        Injection{"reply_serial_zero", Outcome::Skipped},
        Injection{"call_unknown_method", Outcome::Skipped},
        // The stream itself is broken.
        Injection{"garbage", Outcome::Fails, "D-Bus message with an unknown byte order"},
        Injection{"version_2", Outcome::Fails, "D-Bus message of an unknown protocol version"},
        Injection{"cut_short_then_close", Outcome::Ends}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

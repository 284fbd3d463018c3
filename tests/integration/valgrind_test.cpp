// Whole runs of the real binary under valgrind memcheck: on a real daemon, start-up with two
// players, a burst of signals, then the orderly end when the daemon goes away; on a fake bus,
// hostile messages that are skipped, then the bus closing the stream. Memcheck must find
// no memory error and no leak. Skipped where valgrind is not installed or cannot read the
// binary's debug information (configure says so), and in sanitizer builds, whose binaries
// valgrind cannot run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "harness/build_config.h"
#include "harness/fixture.h"
#include "harness/hostile_bus.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr int kValgrindFailed = 99;

bool skipped() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return *config::kValgrind == '\0';
#endif
}

// The program under memcheck, its report in a file of `dir`.
Process startUnderValgrind(const std::string& address, const TempDir& dir) {
    ProcessOptions p;
    p.argv = {config::kValgrind,
              "--tool=memcheck",
              "--leak-check=full",
              "--show-leak-kinds=definite,indirect,possible",
              "--errors-for-leak-kinds=definite,indirect,possible",
              "--error-exitcode=" + std::to_string(kValgrindFailed),
              "--log-file=" + dir.path() + "/memcheck.log",
              statusBinary()};
    p.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    return Process(std::move(p));
}

void expectCleanReport(Process& status, const TempDir& dir) {
    harness::ExitStatus exit = status.waitExit(60s);
    std::ifstream in(dir.path() + "/memcheck.log");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string report = buffer.str();
    EXPECT_TRUE(exit.isExit(0)) << exit << "\n" << report;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    EXPECT_EQ(report.find("definitely lost: "), std::string::npos) << report;
    size_t summary = report.find("HEAP SUMMARY");
    std::cout << (summary == std::string::npos ? report : report.substr(summary));
}

TEST(Valgrind, OrderlyRunHasNoErrorsAndNoLeaks) {
    if (skipped()) GTEST_SKIP() << "no valgrind that runs this build, or a sanitizer build";
    PrivateBus bus;
    FixturePlayer paused(bus, "org.mpris.MediaPlayer2.paused");
    PlayerState playing{String("Playing"), Track{"T", "Al", {"A", "B"}, {}}.toValue(), {}};
    FixturePlayer chosen(bus, "org.mpris.MediaPlayer2.playing", playing);
    TempDir dir;
    Process status = startUnderValgrind(bus.address(), dir);

    const std::string line = statusLine(true, "A, B", "Al", "T", "playing");
    EXPECT_EQ(status.readLine(60s), line) << status.readAllStderr(0ms);
    ASSERT_TRUE(chosen.emit(20));
    ASSERT_TRUE(paused.emit(20));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(status.readLine(30s), line) << "line " << i;
    bus.kill(SIGTERM);
    expectCleanReport(status, dir);
}

TEST(Valgrind, HostileMessagesLeaveNoErrorsAndNoLeaks) {
    if (skipped()) GTEST_SKIP() << "no valgrind that runs this build, or a sanitizer build";
    FakeBus bus(R"({"players": {"org.mpris.MediaPlayer2.fake":
        {"status": "Playing", "title": "T", "artist": ["A"], "album": "Al"}}})");
    TempDir dir;
    Process status = startUnderValgrind(bus.address(), dir);
    const std::string line = statusLine(true, "A", "Al", "T", "fake");
    EXPECT_EQ(status.readLine(60s), line) << status.readAllStderr(0ms);
    for (const char* bad :
         {"utf8_invalid_byte", "variants_1000", "structs_33", "body_cut_short", "unix_fds_three",
          "unix_fd_undeclared", "reply_unknown_serial", "call_unknown_method", "good"}) {
        ASSERT_TRUE(bus.command(std::string("inject ") + bad)) << bad;
    }
    EXPECT_EQ(status.readLine(30s), line);  // unix_fds_three
    EXPECT_EQ(status.readLine(30s), line);  // unix_fd_undeclared, taken without its stray fd
    EXPECT_EQ(status.readLine(30s), line);  // good
    // The bus closes the stream inside a message: the orderly end. (A stream we cannot read on
    // is a fatal stop, which cleans nothing up, so memcheck would count what it leaves.)
    ASSERT_TRUE(bus.command("inject cut_short_then_close"));
    expectCleanReport(status, dir);
    EXPECT_EQ(status.readLine(0ms), std::nullopt);
}

}  // namespace

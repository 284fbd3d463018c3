// What the program inherits from whoever starts it: standard streams that are closed, and
// signals that are ignored or blocked. None of them may change how it behaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/fixture.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

std::string fdTarget(pid_t pid, int fd) {
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[256];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n < 0 ? std::string("(") + ::strerror(errno) + ")" : std::string(target, n);
}

struct ClosedCase {
    const char* name;
    std::vector<int> fds;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << c.name;
}

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

// Else the bus socket would take the lowest free descriptor: on fd 1 the first line goes into
// the D-Bus stream and the daemon drops the connection.
TEST_P(ClosedStreams, AreOpenedOnDevNullAndTheBusStaysHealthy) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Playing", "1"));
    ProcessOptions options = statusProcessAt(bus.address());
    Stdio* modes[3] = {&options.in, &options.out, &options.err};
    for (int fd : GetParam().fds) *modes[fd] = Stdio::Closed;
    Process status(std::move(options));

    // A refresh, after the one read at start, comes only after the first line: the connection
    // lived through its write.
    EXPECT_TRUE(signalUntilRefreshed(player, 1));
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
    for (int fd : GetParam().fds) EXPECT_EQ(fdTarget(status.pid(), fd), "/dev/null") << fd;
}

INSTANTIATE_TEST_SUITE_P(StartedWith, ClosedStreams,
                         ::testing::Values(ClosedCase{"Stdin", {0}}, ClosedCase{"Stdout", {1}},
                                           ClosedCase{"Stderr", {2}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The status bar ends its module with these; inherited as ignored or blocked, they must still
// end it by their default action.
TEST(InheritedSignals, EndTheProcessByTheirDefaultAction) {
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Playing", "1"));
    const std::vector<int> terminating = {SIGTERM, SIGINT, SIGHUP};
    for (bool blocked : {false, true}) {
        for (int sig : terminating) {
            SCOPED_TRACE(std::string(blocked ? "blocked " : "ignored ") + ::strsignal(sig));
            ProcessOptions options = statusProcessAt(bus.address());
            (blocked ? options.blockedSignals : options.ignoredSignals) = terminating;
            Process status(std::move(options));
            ASSERT_TRUE(status.readLine());  // past its start-up
            status.kill(sig);
            ExitStatus exit = status.waitExit();
            EXPECT_TRUE(exit.isSignal(sig)) << exit;
        }
    }
}

class InheritedSigchld : public ::testing::TestWithParam<bool> {};

// With no address in the environment and no bus in the runtime directory, the search runs
// dbus-launch and waits for it. An ignored SIGCHLD, which survives exec, lets the kernel reap
// that child by itself, and the wait would find none.
TEST_P(InheritedSigchld, LeavesTheDbusLaunchFallbackWorking) {
    const std::string runtimeDir = "/run/user/" + std::to_string(::getuid());
    for (const char* file : {"/bus", "/dbus-session"}) {
        struct stat st {};
        if (::stat((runtimeDir + file).c_str(), &st) == 0)
            GTEST_SKIP() << runtimeDir << file << " exists: the search would stop there";
    }
    PrivateBus bus;
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.demo", taggedState("Playing", "1"));
    // A dbus-launch of our own, alone on PATH, names the private bus as the real one would.
    TempDir bin;
    const std::string launch = bin.path() + "/dbus-launch";
    std::ofstream(launch) << "#!/bin/sh\necho 'DBUS_SESSION_BUS_ADDRESS=" << bus.address() << "'\n";
    std::filesystem::permissions(launch, std::filesystem::perms::owner_all);

    ProcessOptions options = statusProcessAt(bus.address());
    options.setEnv.erase("DBUS_SESSION_BUS_ADDRESS");
    options.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS"};
    options.setEnv["PATH"] = bin.path();
    if (GetParam()) options.ignoredSignals = {SIGCHLD};
    Process status(std::move(options));
    EXPECT_EQ(status.readLine(), statusLine(true, "artist 1", "album 1", "title 1", "demo"))
        << status.readAllStderr(0ms);
    EXPECT_FALSE(status.poll()) << "the program ended: " << *status.poll();
}

INSTANTIATE_TEST_SUITE_P(StartedWith, InheritedSigchld, ::testing::Bool(), [](const auto& info) {
    return info.param ? "SigchldIgnored" : "SigchldDefault";
});

}  // namespace

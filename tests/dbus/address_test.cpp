/*
 * These tests pin down how the session bus address is found and how an address string is split
 * into entries. The discovery tests build a temporary runtime directory and a PATH holding a fake
 * dbus-launch or none, call dbus::findSessionBusAddress, and compare the result; most then check
 * the environment left behind. The expected order is the environment variable, the bus file, the
 * dbus-session file, then the launcher. The environment is shared by the whole process, so a test
 * that changes it first names the variables to an EnvGuard. The parse cases need neither files nor
 * environment.
 */
#include "dbus/address.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "dbus/env_guard.h"
#include "dbus/error.h"
#include "dbus/temp_dir.h"
#include "dbus/transport.h"

namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends; a script
// must be closed before it is run, since Linux refuses to execute a file that is open for writing.
// Binary mode keeps "\r\n" in a session file as it is given. The parent directory must already
// exist.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The value is copied, so the result stays valid when the environment changes later. nullopt means
// unset, which keeps it apart from a variable set to empty text.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// What the search meets at "<runtime dir>/bus". Present is an empty ordinary file, not a socket,
// so these cases depend on its existence and not on a connection.
enum class Bus { Absent, Present, RuntimeDirIsFile };

// The cases fill this aggregate by position, so a new field in the middle shifts the meaning of
// every value after it. A field added at the end with a default, like fakeVarAfter, leaves the
// existing cases as they are.
struct DiscoveryCase {
    // Becomes part of the generated test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    std::optional<std::string> envAddress;  // nullopt: unset
    Bus bus;
    std::optional<std::string> session;  // content of dbus-session, if any
    bool sessionIsDir;                   // dbus-session exists but cannot be read
    std::optional<std::string> launch;   // body of the fake dbus-launch; nullopt: none on PATH
    // Expected: an address (with "@RUN@" standing for the runtime dir) or an error text.
    std::string expected;
    // Chooses what `expected` is compared with: the text of the thrown dbus::Error when true, the
    // returned address when false.
    bool expectError;
    // nullopt does not mean unset here: it means the variable must still be as the case set it up.
    // EnvWins therefore expects "unix:path=/env" to remain, and LaunchFails expects the variable
    // to stay unset.
    std::optional<std::string> envAfter;           // DBUS_SESSION_BUS_ADDRESS afterwards
    // Unlike envAfter, nullopt here does mean that the variable must be unset.
    std::optional<std::string> fakeVarAfter = {};  // FAKE_LAUNCH_VAR afterwards
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsAddress) {
    const DiscoveryCase& c = GetParam();
    EnvGuard guard({"DBUS_SESSION_BUS_ADDRESS", "PATH", "FAKE_LAUNCH_VAR"});
    TempDir tmp;
    fs::path root = tmp.path() / "run";
    // The search is given the parent directory with a trailing slash and is expected to add the
    // user id itself: for user 1000 it looks in "<root>/1000". Only the parent is created at this
    // point, because the entry for the user is a plain file in one case and a directory in the
    // others.
    fs::path run = root / std::to_string(::getuid());
    fs::create_directories(root);
    if (c.bus == Bus::RuntimeDirIsFile) {
        // stat("<file>/bus") fails with ENOTDIR, which is not "no such file".
        writeFile(run, "");
    } else {
        fs::create_directories(run);
        if (c.bus == Bus::Present) writeFile(run / "bus", "");
        if (c.session) writeFile(run / "dbus-session", *c.session);
        // Reading a directory as a file fails even for root, which removing permission bits would
        // not achieve. A case sets either session or sessionIsDir, as both would claim the same
        // path.
        if (c.sessionIsDir) fs::create_directories(run / "dbus-session");
    }
    fs::path bin = tmp.path() / "bin";
    // Created even when the case has no launcher: PATH then names an empty directory, and a
    // dbus-launch installed on the machine cannot be found instead.
    fs::create_directories(bin);
    if (c.launch) {
        writeFile(bin / "dbus-launch", "#!/bin/sh\n" + *c.launch + "\n");
        // A newly written file has no execute permission, and without it the script could not be
        // started from PATH.
        fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    }
    ::setenv("PATH", bin.c_str(), 1);
    // An empty envAddress is really set as empty text, which is how EmptyEnvIsUnset differs from a
    // case with nullopt.
    if (c.envAddress) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", c.envAddress->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // The table cannot know the temporary path, so the placeholder is filled in here; 5 is the
    // length of "@RUN@", and only its first occurrence is replaced. With run at /tmp/t/run/1000,
    // "unix:path=@RUN@/bus" becomes "unix:path=/tmp/t/run/1000/bus". Text without the placeholder
    // comes back unchanged.
    auto expand = [&](std::string s) {
        size_t at = s.find("@RUN@");
        if (at != std::string::npos) s.replace(at, 5, run.string());
        return s;
    };
    if (c.expectError) {
        try {
            std::string got = dbus::findSessionBusAddress(root.string() + "/");
            // FAIL returns from the test at once, so the environment checks below run only after
            // the expected error was thrown. They then show that a failed search left the variable
            // alone.
            FAIL() << "expected an error, got address " << got;
        } catch (const dbus::Error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    } else {
        EXPECT_EQ(dbus::findSessionBusAddress(root.string() + "/"), expand(c.expected));
    }
    if (c.envAfter) {
        EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), expand(*c.envAfter));
    } else {
        EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), c.envAddress);
    }
    EXPECT_EQ(env("FAKE_LAUNCH_VAR"), c.fakeVarAfter);
}

// The doubled backslashes leave \n for the shell's printf to turn into line ends. The address
// itself holds further "=" signs and a second line follows it, so the expected
// "unix:path=/launched,guid=1" is what lies between the first "=" and the first line end.
const std::string launchOk =
    "printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=/launched,guid=1\\nDBUS_SESSION_BUS_PID=42\\n'";

// Higher sources are set against lower ones: EnvWins also has a bus file and a working launcher.
// Launcher output counts only if an "=" comes before the first line end and a line end follows:
// "starting\n" ahead of the assignment fails, and so does an assignment with no line end. Good
// output with exit status 1 is still an error. The name before the "=" decides which variable is
// set, so LaunchSetsTheVariableItNames leaves DBUS_SESSION_BUS_ADDRESS unset.
INSTANTIATE_TEST_SUITE_P(
    Address, DiscoveryTest,
    ::testing::Values(DiscoveryCase{"EnvWins",
                                    "unix:path=/env",
                                    Bus::Present,
                                    {},
                                    false,
                                    launchOk,
                                    "unix:path=/env",
                                    false,
                                    {}},
                      DiscoveryCase{"EmptyEnvIsUnset",
                                    "",
                                    Bus::Present,
                                    {},
                                    false,
                                    {},
                                    "unix:path=@RUN@/bus",
                                    false,
                                    "unix:path=@RUN@/bus"},
                      DiscoveryCase{"BareAutolaunchIsUnset",
                                    "autolaunch:",
                                    Bus::Present,
                                    {},
                                    false,
                                    {},
                                    "unix:path=@RUN@/bus",
                                    false,
                                    "unix:path=@RUN@/bus"},
                      DiscoveryCase{"AutolaunchWithKeysIsAnAddress",
                                    "autolaunch:foo=bar",
                                    Bus::Present,
                                    {},
                                    false,
                                    {},
                                    "autolaunch:foo=bar",
                                    false,
                                    {}},
                      DiscoveryCase{"BusBeforeSession",
                                    {},
                                    Bus::Present,
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/session\n",
                                    false,
                                    {},
                                    "unix:path=@RUN@/bus",
                                    false,
                                    "unix:path=@RUN@/bus"},
                      DiscoveryCase{"BusThatCannotBeExaminedCounts",
                                    {},
                                    Bus::RuntimeDirIsFile,
                                    {},
                                    false,
                                    launchOk,
                                    "unix:path=@RUN@/bus",
                                    false,
                                    "unix:path=@RUN@/bus"},
                      DiscoveryCase{"SessionFileCrLfStripped",
                                    {},
                                    Bus::Absent,
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/session\r\n",
                                    false,
                                    {},
                                    "unix:path=/session",
                                    false,
                                    "unix:path=/session"},
                      DiscoveryCase{"SessionFileEveryTrailingNewlineStripped",
                                    {},
                                    Bus::Absent,
                                    "DBUS_SESSION_BUS_ADDRESS=tcp:host=a,port=1\n\r\n\n",
                                    false,
                                    {},
                                    "tcp:host=a,port=1",
                                    false,
                                    "tcp:host=a,port=1"},
                      DiscoveryCase{"SessionFileWrongPrefixRunsLaunch",
                                    {},
                                    Bus::Absent,
                                    "DBUS_SESSION_BUS_ADDRES=unix:path=/session\n",
                                    false,
                                    launchOk,
                                    "unix:path=/launched,guid=1",
                                    false,
                                    "unix:path=/launched,guid=1"},
                      DiscoveryCase{"UnreadableSessionFileRunsLaunch",
                                    {},
                                    Bus::Absent,
                                    {},
                                    true,
                                    launchOk,
                                    "unix:path=/launched,guid=1",
                                    false,
                                    "unix:path=/launched,guid=1"},
                      DiscoveryCase{"LaunchSetsTheVariableItNames",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    "printf 'FAKE_LAUNCH_VAR=tcp:host=x,port=2\\n'",
                                    "tcp:host=x,port=2",
                                    false,
                                    {},
                                    "tcp:host=x,port=2"},
                      DiscoveryCase{"LaunchStderrIsCollected",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    "printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=/err\\n' >&2",
                                    "unix:path=/err",
                                    false,
                                    "unix:path=/err"},
                      DiscoveryCase{"LaunchNewlineBeforeEquals",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    "printf 'starting\\nDBUS_SESSION_BUS_ADDRESS=unix:path=/x\\n'",
                                    "dbus: couldn't determine address of session bus",
                                    true,
                                    {}},
                      DiscoveryCase{"LaunchNoNewline",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    "printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=/x'",
                                    "dbus: couldn't determine address of session bus",
                                    true,
                                    {}},
                      DiscoveryCase{"LaunchNoEquals",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    "printf 'nothing here\\n'",
                                    "dbus: couldn't determine address of session bus",
                                    true,
                                    {}},
                      DiscoveryCase{"LaunchFails",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    "printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=/x\\n'; exit 1",
                                    "dbus-launch: exit status 1",
                                    true,
                                    {}},
                      DiscoveryCase{"LaunchMissing",
                                    {},
                                    Bus::Absent,
                                    {},
                                    false,
                                    {},
                                    "exec: \"dbus-launch\": executable file not found in $PATH",
                                    true,
                                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// As root, permission checks never fail; elsewhere a "bus" behind a directory without search
// permission cannot be examined (EACCES) and must still count as present.
TEST(Address, BusThatIsNotPermittedCounts) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never denied permission";
    EnvGuard guard({"DBUS_SESSION_BUS_ADDRESS", "PATH"});
    TempDir tmp;
    fs::path run = tmp.path() / std::to_string(::getuid());
    fs::create_directories(run);
    // Without the execute bit nothing inside the directory can be examined. No bus file is ever
    // created, so the expected address can come only from the way the lookup fails.
    fs::permissions(run, fs::perms::owner_read | fs::perms::owner_write);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("PATH", tmp.path().c_str(), 1);
    EXPECT_EQ(dbus::findSessionBusAddress(tmp.path().string() + "/"),
              "unix:path=" + (run / "bus").string());
}

// dbus-launch exits once it has printed, but the daemon it started may hold our pipe open (with
// DBUS_DEBUG_OUTPUT=1, say): what it wrote by its exit is the answer, whoever still holds the pipe.
TEST(Address, LaunchIsDoneWhenItExitsThoughItsDaemonHoldsThePipe) {
    EnvGuard guard({"DBUS_SESSION_BUS_ADDRESS", "PATH"});
    TempDir tmp;
    fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    fs::path pidFile = tmp.path() / "daemon.pid";
    // The background sleep inherits the script's output and so keeps the pipe open after the
    // script has exited. Its process id is written before the address is printed, so the file is
    // ready once the search has its answer. The full path to sleep is needed because PATH holds
    // only the bin directory.
    writeFile(bin / "dbus-launch",
              "#!/bin/sh\n/bin/sleep 30 &\necho $! > " + pidFile.string() + "\n" + launchOk + "\n");
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // std::launch::async forces a separate thread; a deferred task would not start during
    // wait_for. The future's destructor waits for that thread, so it must be declared after tmp,
    // which the task uses by reference.
    std::future<std::string> address = std::async(std::launch::async, [&] {
        return dbus::findSessionBusAddress((tmp.path() / "run").string() + "/");
    });
    // Five seconds lies well below the sleep's thirty, so a search that waits for the pipe to
    // close is told apart from one that ends with the script.
    bool done = address.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    pid_t daemon = 0;
    std::ifstream(pidFile) >> daemon;
    // A missing or unreadable pid file leaves 0, and kill with 0 would signal the test's own
    // process group, so the test must stop here.
    ASSERT_GT(daemon, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. It has to come before
    // the SIGKILL, as it shows that the sleep outlived the search.
    bool heldThePipe = ::kill(daemon, 0) == 0;
    ::kill(daemon, SIGKILL);  // also ends a search that waits for the pipe's end
    EXPECT_TRUE(done) << "the search went on after dbus-launch had exited";
    EXPECT_TRUE(heldThePipe);
    // get also rethrows an error from the search. The environment is read only after it, when the
    // other thread has finished changing it.
    EXPECT_EQ(address.get(), "unix:path=/launched,guid=1");
    EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/launched,guid=1");
}

// Counterpart of AutolaunchWithKeysIsAnAddress: the search passes such an address on unchanged,
// and connecting is what rejects it.
TEST(Address, AutolaunchWithKeysFailsAsUnsupportedTransport) {
    try {
        dbus::Transport::connect("autolaunch:foo=bar");
        FAIL() << "connected";
    } catch (const dbus::Error& e) {
        EXPECT_STREQ(e.what(), "dbus: invalid bus address (invalid or unsupported transport)");
    }
}

struct ParseCase {
    const char* address;
    // Each entry: transport (or "-" for none), then its keys.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> entries;
};

// An entry ends at ";" and empty entries vanish, so ";;tcp:host=h,port=1;;unix:abstract=x;" gives
// two. A key without "=" or with an empty value is dropped. The first "=" splits key from value:
// "k2==" gives k2 the value "=".
TEST(Address, Parse) {
    const ParseCase cases[] = {
        // Values are taken as written: "%2f" stays, it is not unescaped to "/".
        {"unix:path=/tmp/a%2fb,guid=0123", {{"unix", {{"path", "/tmp/a%2fb"}, {"guid", "0123"}}}}},
        {";;tcp:host=h,port=1;;unix:abstract=x;",
         {{"tcp", {{"host", "h"}, {"port", "1"}}}, {"unix", {{"abstract", "x"}}}}},
        {"unix:path=,abstract=x", {{"unix", {{"abstract", "x"}}}}},
        {"unix:path,abstract=", {{"unix", {}}}},
        {"x:k=v=w,k2==", {{"x", {{"k", "v=w"}, {"k2", "="}}}}},
        {"nocolon", {{"-", {}}}},
        {":k=v", {{"", {{"k", "v"}}}}},
        {"autolaunch:", {{"autolaunch", {}}}},
        {"", {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<dbus::AddressEntry> got = dbus::parseAddress(c.address);
        // Must be fatal, because the loop uses one index for both lists.
        ASSERT_EQ(got.size(), c.entries.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const auto& [transport, keys] = c.entries[i];
            // The flag separates "nocolon", which has no transport, from ":k=v", whose transport
            // is present but empty; the transport text is empty in both.
            EXPECT_EQ(got[i].hasTransport, transport != "-");
            EXPECT_EQ(got[i].transport, transport == "-" ? "" : transport);
            EXPECT_EQ(got[i].keys, keys);
        }
    }
    std::vector<dbus::AddressEntry> two = dbus::parseAddress("a:x=1;b:y=2");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].transport, "b");
    EXPECT_EQ(two[1].get("y"), "2");
    EXPECT_EQ(two[0].get("x"), "1");
    // A key that stands only in the other entry reads as empty text, so entries do not share keys
    // and a missing key is no error.
    EXPECT_EQ(two[0].get("y"), "");
}

}  // namespace

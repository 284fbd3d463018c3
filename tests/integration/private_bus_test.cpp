// The private bus every other test stands on: it is the daemon that MPRIS_TEST_BUS names (else a
// run meant for dbus-broker would pass on dbus-daemon without a word), its pid is the process
// that serves the address, and nothing of it is left once it has ended, by a signal or by the
// harness.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "harness/fixture.h"

namespace {

using namespace harness;

std::string comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    return in.good();
}

// root and every process below it.
std::set<pid_t> processTree(pid_t root) {
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        DIR* proc = ::opendir("/proc");
        if (!proc) return tree;
        while (dirent* entry = ::readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0 || tree.count(pid)) continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream fields(stat.substr(paren + 2));
            char state;
            pid_t ppid = 0;
            fields >> state >> ppid;
            if (tree.count(ppid)) grew = tree.insert(pid).second || grew;
        }
        ::closedir(proc);
    }
    return tree;
}

std::string expectedDaemon() {
    const char* bus = std::getenv("MPRIS_TEST_BUS");
    return bus && std::string(bus) == "broker" ? "dbus-broker" : "dbus-daemon";
}

TEST(BusDaemon, IsTheNamedDaemonAndEndsWholeBySignalAndByTheHarness) {
    for (bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGKILL" : "destructor");
        std::set<pid_t> tree;
        std::string address;
        {
            PrivateBus bus;
            address = bus.address();
            EXPECT_EQ(comm(bus.pid()), expectedDaemon());
            tree = processTree(bus.process().pid());
            EXPECT_TRUE(tree.count(bus.pid()));
            ASSERT_TRUE(dbusSend(bus, {"--print-reply", "--dest=org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"}));
            if (bySignal) {
                bus.kill(SIGKILL);
                EXPECT_FALSE(bus.waitExit().timedOut);
                for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid << " " << comm(pid);
                // The pid was the daemon's: the address answers no more.
                EXPECT_FALSE(
                    dbusSend(bus, {"--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"}));
            }
        }
        for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid << " " << comm(pid);
    }
}

}  // namespace

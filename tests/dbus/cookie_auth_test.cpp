// Authentication against a real dbus-daemon on the transports where EXTERNAL cannot work (tcp,
// nonce-tcp) and on an abstract unix socket.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dbus/auth_exchange.h"
#include "dbus/connection.h"
#include "dbus/env_guard.h"
#include "dbus/error.h"
#include "harness/private_bus.h"

namespace fs = std::filesystem;

namespace {

// Points HOME at `home` for this process and restores it afterwards. dbus-daemon takes its
// keyring from $HOME when it runs as the same user, so the daemon and our client agree on a
// keyring inside the test's directory and the real one is never touched.
class HomeGuard {
  public:
    explicit HomeGuard(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }

  private:
    EnvGuard saved_{{"HOME"}};
};

// What the real keyring directory looks like, to show that a test left it alone.
std::string realKeyringState() {
    std::string dir = fs::path(dbus::authHomeDirectory()) / ".dbus-keyrings";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "absent";
    std::string state =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        state += " " + entry.path().filename().string() + "@" +
                 std::to_string(fs::last_write_time(entry.path(), ec).time_since_epoch().count());
    }
    return state;
}

// dbus-broker listens on unix sockets only and knows no mechanism but EXTERNAL.
constexpr const char* kNoTcp = "dbus-broker serves no TCP and no DBUS_COOKIE_SHA1";

harness::BusOptions cookieBus(const std::string& listen, std::vector<std::string> auth) {
    harness::BusOptions options;
    options.listen = listen;
    options.auth = std::move(auth);
    options.env["HOME"] = "@DIR@";
    return options;
}

TEST(CookieAuth, TcpWithOnlyCookieSha1) {
    if (harness::onBroker()) GTEST_SKIP() << kNoTcp;
    std::string before = realKeyringState();
    harness::PrivateBus bus(cookieBus("tcp:host=127.0.0.1,port=0", {"DBUS_COOKIE_SHA1"}));
    {
        HomeGuard home(bus.dir());
        auto conn = dbus::Connection::open(bus.address());
        EXPECT_TRUE(conn->uniqueName().starts_with(":")) << conn->uniqueName();
        EXPECT_FALSE(conn->unixFdEnabled());  // never negotiated off a local socket
        conn->close();
    }
    // The cookie came from the test's keyring, which the daemon made private.
    fs::path keyring = fs::path(bus.dir()) / ".dbus-keyrings";
    EXPECT_TRUE(fs::exists(keyring / "org_freedesktop_general"));
    EXPECT_EQ(fs::status(keyring).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(realKeyringState(), before);
}

TEST(CookieAuth, WithoutTheKeyringAuthenticationFails) {
    if (harness::onBroker()) GTEST_SKIP() << kNoTcp;
    harness::PrivateBus bus(cookieBus("tcp:host=127.0.0.1,port=0", {"DBUS_COOKIE_SHA1"}));
    harness::TempDir otherHome;  // no keyring of the daemon's here
    HomeGuard home(otherHome.path());
    try {
        dbus::Connection::open(bus.address());
        ADD_FAILURE() << "authenticated without the cookie";
    } catch (const dbus::Error& e) {
        EXPECT_STREQ(e.what(), "dbus: authentication failed");
    }
}

TEST(CookieAuth, NonceTcpFallsBackFromExternal) {
    if (harness::onBroker()) GTEST_SKIP() << kNoTcp;
    // The daemon's default mechanisms list EXTERNAL first; over TCP it is rejected and the
    // cookie follows.
    harness::PrivateBus bus(cookieBus("nonce-tcp:host=127.0.0.1,port=0", {}));
    ASSERT_NE(bus.address().find("noncefile="), std::string::npos) << bus.address();
    HomeGuard home(bus.dir());
    auto conn = dbus::Connection::open(bus.address());
    EXPECT_TRUE(conn->uniqueName().starts_with(":")) << conn->uniqueName();
    conn->close();

    // With a wrong nonce the daemon drops the connection before any authentication.
    std::string address = bus.address();
    size_t at = address.find("noncefile=") + 10;
    size_t end = address.find(',', at);
    fs::path wrong = fs::path(bus.dir()) / "wrong-nonce";
    std::ofstream(wrong, std::ios::binary) << std::string(16, '\x5a');
    address.replace(at, (end == std::string::npos ? address.size() : end) - at, wrong.string());
    EXPECT_THROW(dbus::Connection::open(address), dbus::Error);
}

TEST(CookieAuth, UnixAbstractWithExternalAndFds) {
    harness::PrivateBus bus(
        cookieBus("unix:abstract=mpris-test-" + std::to_string(::getpid()), {"EXTERNAL"}));
    ASSERT_NE(bus.address().find("abstract="), std::string::npos) << bus.address();
    auto conn = dbus::Connection::open(bus.address());
    EXPECT_TRUE(conn->uniqueName().starts_with(":")) << conn->uniqueName();
    EXPECT_TRUE(conn->unixFdEnabled());
    conn->close();
}

}  // namespace

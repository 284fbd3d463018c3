#include "dbus/auth.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "dbus/auth_exchange.h"
#include "dbus/env_guard.h"
#include "dbus/error.h"
#include "dbus/temp_dir.h"
#include "dbus/transport.h"
#include "dbus/wire_bytes.h"

namespace fs = std::filesystem;
using dbus::AuthClient;
using wiretest::hex;
using wiretest::unhex;

namespace {

AuthClient::Options options(bool unixFd = true) {
    return AuthClient::Options{1000, unixFd, {}};
}

const std::string external = "AUTH EXTERNAL 31303030\r\n";
const std::string cookieAuth = "AUTH DBUS_COOKIE_SHA1 31303030\r\n";
const std::string protocolError(AuthClient::kProtocolError);
const std::string failed = "dbus: authentication failed";

// One exchange: the server's lines in order and what the client must answer to each; the last
// step may instead expect an error.
struct Step {
    std::string server;
    std::string client;  // expected reply, or the expected error text when `error` is set
    bool error = false;
};

struct Dialogue {
    const char* name;
    bool offerUnixFd;
    std::vector<Step> steps;
    bool unixFd = false;  // expected at the end, when the dialogue completes
};

TEST(AuthClient, Dialogues) {
    const Dialogue dialogues[] = {
        {"external with fd passing",
         true,
         {{"REJECTED EXTERNAL", external},
          {"OK 0123456789abcdef0123456789abcdef", "NEGOTIATE_UNIX_FD\r\n"},
          {"AGREE_UNIX_FD", "BEGIN\r\n"}},
         true},
        {"fd passing refused",
         true,
         {{"REJECTED EXTERNAL", external},
          {"OK 01", "NEGOTIATE_UNIX_FD\r\n"},
          {"ERROR not here", "BEGIN\r\n"}}},
        {"fd passing garbled",
         true,
         {{"REJECTED EXTERNAL", external},
          {"OK 01", "NEGOTIATE_UNIX_FD\r\n"},
          {"OK 01", protocolError, true}}},
        {"no fd offer", false, {{"REJECTED EXTERNAL", external}, {"OK 01", "BEGIN\r\n"}}},
        {"server order respected",
         false,
         {{"REJECTED DBUS_COOKIE_SHA1 EXTERNAL", cookieAuth},
          {"REJECTED DBUS_COOKIE_SHA1 EXTERNAL", external},
          {"OK 01", "BEGIN\r\n"}}},
        {"unknown names passed over",
         false,
         {{"REJECTED KERBEROS_V4 ANONYMOUS EXTERNAL", external}, {"OK 01", "BEGIN\r\n"}}},
        {"all rejected",
         false,
         {{"REJECTED EXTERNAL DBUS_COOKIE_SHA1", external},
          {"REJECTED EXTERNAL DBUS_COOKIE_SHA1", cookieAuth},
          {"REJECTED EXTERNAL DBUS_COOKIE_SHA1", failed, true}}},
        {"repeated name tried once",
         false,
         {{"REJECTED EXTERNAL EXTERNAL", external}, {"REJECTED EXTERNAL", failed, true}}},
        {"nothing we offer", false, {{"REJECTED ANONYMOUS", failed, true}}},
        {"error cancels, then next",
         false,
         {{"REJECTED EXTERNAL DBUS_COOKIE_SHA1", external},
          {"ERROR who?", "CANCEL\r\n"},
          {"REJECTED EXTERNAL DBUS_COOKIE_SHA1", cookieAuth}}},
        {"cancel needs a rejection",
         false,
         {{"REJECTED EXTERNAL", external},
          {"ERROR", "CANCEL\r\n"},
          {"OK 01", protocolError, true}}},
        {"garbage first answer", false, {{"OK 01", protocolError, true}}},
        {"rejected without names", false, {{"REJECTED", protocolError, true}}},
        {"rejected with only spaces", false, {{"REJECTED  ", protocolError, true}}},
        {"unknown command",
         false,
         {{"REJECTED EXTERNAL", external}, {"HELLO", protocolError, true}}},
        {"line after begin",
         false,
         {{"REJECTED EXTERNAL", external}, {"OK 01", "BEGIN\r\n"}, {"OK 01", protocolError, true}}},
    };
    for (const Dialogue& d : dialogues) {
        SCOPED_TRACE(d.name);
        AuthClient client(options(d.offerUnixFd));
        EXPECT_EQ(client.start(), "AUTH\r\n");
        bool begun = false;
        for (const Step& step : d.steps) {
            if (step.error) {
                try {
                    client.feed(step.server);
                    ADD_FAILURE() << "no error for " << step.server;
                } catch (const dbus::Error& e) {
                    EXPECT_EQ(e.what(), step.client);
                }
                break;
            }
            EXPECT_EQ(client.feed(step.server), step.client) << "after " << step.server;
            begun = begun || step.client == "BEGIN\r\n";
        }
        EXPECT_EQ(client.done(), begun);
        if (begun) {
            EXPECT_EQ(client.unixFdEnabled(), d.unixFd);
        }
    }
    AuthClient client(options());
    client.start();
    client.feed("REJECTED EXTERNAL");
    client.feed("OK 0123456789abcdef0123456789abcdef");
    EXPECT_EQ(client.guid(), "0123456789abcdef0123456789abcdef");
}

// Cookie tools in memory: keyrings by context, a digest that shows what it was given, and
// random bytes that are always the same, so that every answer can be written out in full. The
// contexts it is asked for are recorded.
struct FakeTools {
    std::map<std::string, std::string> keyrings{
        {"ctx", "7 1700000000 00ff\n42 1700000100 c0ffee0123456789\n"}};
    bool random = true;
    std::vector<std::string> asked;

    AuthClient::CookieTools tools() {
        return {[this](std::string_view context) -> std::optional<std::string> {
                    asked.emplace_back(context);
                    auto it = keyrings.find(std::string(context));
                    if (it == keyrings.end()) return std::nullopt;
                    return it->second;
                },
                [](std::string_view data) { return "sha1(" + std::string(data) + ")"; },
                [this](size_t count) -> std::optional<std::string> {
                    if (!random) return std::nullopt;
                    return std::string(count, '\x5a');
                }};
    }
};

// Feeds the cookie challenge and returns the client's answer to it.
std::string answerChallenge(FakeTools& fake, const std::string& challenge) {
    AuthClient client(AuthClient::Options{1000, false, fake.tools()});
    client.start();
    EXPECT_EQ(client.feed("REJECTED DBUS_COOKIE_SHA1 EXTERNAL"), cookieAuth);
    return client.feed("DATA " + hex(challenge));
}

TEST(AuthClient, CookieResponseProvesTheCookie) {
    FakeTools fake;
    AuthClient client(AuthClient::Options{1000, false, fake.tools()});
    client.start();
    ASSERT_EQ(client.feed("REJECTED DBUS_COOKIE_SHA1"), cookieAuth);
    const std::string clientChallenge = hex(std::string(16, '\x5a'));
    EXPECT_EQ(client.feed("DATA " + hex("ctx 42 serverchallenge123")),
              "DATA " +
                  hex(clientChallenge + " sha1(serverchallenge123:" + clientChallenge +
                      ":c0ffee0123456789)") +
                  "\r\n");
    EXPECT_EQ(fake.asked, std::vector<std::string>{"ctx"});
    EXPECT_EQ(client.feed("OK 01"), "BEGIN\r\n");
    EXPECT_TRUE(client.done());
}

TEST(AuthClient, CookieMechanismFailsSafely) {
    FakeTools fake;
    // Each would find a cookie if the context name were taken as a path, or cut at the NUL.
    for (const char* context : {"../outside", ".hidden", "sub/ctx", "a\\b", "a.b"})
        fake.keyrings[context] = "1 1 aa\n";
    const std::string challenges[] = {
        "../outside 1 chal",
        ".hidden 1 chal",
        "sub/ctx 1 chal",
        "a\\b 1 chal",
        "a.b 1 chal",
        std::string("ctx\0x 42 chal", 13),
        "ctx\x7f 42 chal",
        "ctx 99 chal",     // no such cookie
        "missing 1 chal",  // no such keyring
        "ctx 42",          // malformed challenge
    };
    for (const std::string& challenge : challenges) {
        EXPECT_EQ(answerChallenge(fake, challenge), "CANCEL\r\n") << challenge;
    }
    // Only the well-formed names were looked up.
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"ctx", "missing"}));

    // Not hex at all.
    AuthClient client(AuthClient::Options{1000, false, fake.tools()});
    client.start();
    client.feed("REJECTED DBUS_COOKIE_SHA1 EXTERNAL");
    EXPECT_EQ(client.feed("DATA zz"), "CANCEL\r\n");
    // After the cancel the server rejects, and the next mechanism follows.
    EXPECT_EQ(client.feed("REJECTED DBUS_COOKIE_SHA1 EXTERNAL"), external);

    // No random bytes, or no tools at all: the mechanism fails the same way.
    fake.random = false;
    EXPECT_EQ(answerChallenge(fake, "ctx 42 chal"), "CANCEL\r\n");
    AuthClient bare(AuthClient::Options{1000, false, {}});
    bare.start();
    bare.feed("REJECTED DBUS_COOKIE_SHA1");
    EXPECT_EQ(bare.feed("DATA " + hex("ctx 42 chal")), "CANCEL\r\n");
}

// The system's tools: FIPS 180 test vectors, and a keyring taken only from a directory that no
// other user may read or change.
TEST(SystemCookieTools, DigestAndKeyring) {
    TempDir home;
    AuthClient::CookieTools tools = dbus::systemCookieTools(home.path().string());
    EXPECT_EQ(tools.sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(tools.sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(tools.sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    std::optional<std::string> r1 = tools.randomBytes(16), r2 = tools.randomBytes(16);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->size(), 16u);
    EXPECT_NE(*r1, *r2);

    EXPECT_EQ(tools.keyring("ctx"), std::nullopt);  // no keyring directory
    fs::path dir = home.path() / ".dbus-keyrings";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(tools.keyring("ctx"), std::nullopt);  // no file
    std::ofstream(dir / "ctx") << "42 1700000100 c0ffee\n";
    EXPECT_EQ(tools.keyring("ctx"), "42 1700000100 c0ffee\n");
    for (fs::perms extra : {fs::perms::group_write, fs::perms::group_read, fs::perms::others_read,
                            fs::perms::others_write}) {
        fs::permissions(dir, fs::perms::owner_all | extra, fs::perm_options::replace);
        EXPECT_EQ(tools.keyring("ctx"), std::nullopt) << static_cast<int>(extra);
    }
}

// A keyring is taken only from a real directory of the user's own that no other user may read
// or change, and only from a regular file in it, neither reached through a symlink: anything else
// may be another user's doing.
struct KeyringCase {
    const char* name;
    void (*setUp)(const fs::path& home);  // home holds a private keyring with "ctx" already
    bool needsChown;
};

void PrintTo(const KeyringCase& c, std::ostream* os) {
    *os << c.name;
}

class UnsafeKeyring : public ::testing::TestWithParam<KeyringCase> {};

void makeKeyring(const fs::path& dir) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / "ctx") << "42 1700000100 c0ffee\n";
}

TEST_P(UnsafeKeyring, IsIgnored) {
    if (GetParam().needsChown && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    TempDir home;
    fs::path dir = home.path() / ".dbus-keyrings";
    makeKeyring(dir);
    AuthClient::CookieTools tools = dbus::systemCookieTools(home.path().string());
    ASSERT_EQ(tools.keyring("ctx"), "42 1700000100 c0ffee\n");
    GetParam().setUp(home.path());
    EXPECT_EQ(tools.keyring("ctx"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    SystemCookieTools, UnsafeKeyring,
    ::testing::Values(
        KeyringCase{"DirectoryIsASymlink",
                    [](const fs::path& home) {
                        fs::rename(home / ".dbus-keyrings", home / "elsewhere");
                        fs::create_directory_symlink("elsewhere", home / ".dbus-keyrings");
                    },
                    false},
        KeyringCase{"CookieFileIsASymlink",
                    [](const fs::path& home) {
                        fs::path dir = home / ".dbus-keyrings";
                        fs::rename(dir / "ctx", dir / "other");
                        fs::create_symlink("other", dir / "ctx");
                    },
                    false},
        // Opened as it is, a FIFO would hang the authentication until someone writes to it.
        KeyringCase{"CookieFileIsAFifo",
                    [](const fs::path& home) {
                        fs::path file = home / ".dbus-keyrings" / "ctx";
                        fs::remove(file);
                        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                    },
                    false},
        KeyringCase{"DirectoryOwnedByAnotherUser",
                    [](const fs::path& home) {
                        const passwd* nobody = ::getpwnam("nobody");
                        uid_t other = nobody ? nobody->pw_uid : 65534;
                        ASSERT_NE(other, ::geteuid());
                        ASSERT_EQ(::chown((home / ".dbus-keyrings").c_str(), other, -1), 0);
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthClient, HomeDirectory) {
    EnvGuard guard({"HOME"});
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(dbus::authHomeDirectory(), "/some/home");
    ::setenv("HOME", "", 1);
    std::string fallback = dbus::authHomeDirectory();
    EXPECT_FALSE(fallback.empty());
    EXPECT_NE(fallback, "/some/home");
}

// A scripted server on a socketpair. SOCK_SEQPACKET keeps each send a record of its own, so the
// way the server's bytes are cut is exactly the way the client's reads see them.
class ScriptedServer {
  public:
    struct Exchange {
        std::string expect;                // the client's next packet
        std::vector<std::string> packets;  // what the server sends then
    };

    ScriptedServer(bool local, std::vector<Exchange> script) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            throw std::runtime_error("socketpair");
        }
        timeval tv{5, 0};
        for (int fd : sv) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        client_.emplace(dbus::Fd(sv[0]), local);
        server_ = dbus::Fd(sv[1]);
        thread_ = std::thread([this, script = std::move(script)] { run(script); });
    }
    ~ScriptedServer() { join(); }
    dbus::Transport& transport() { return *client_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> received;  // after join()

  private:
    void run(const std::vector<Exchange>& script) {
        for (const Exchange& x : script) {
            char buf[65536];
            ssize_t n = ::recv(server_.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            received.emplace_back(buf, static_cast<size_t>(n));
            if (received.back() != x.expect) return;
            for (const std::string& p : x.packets) {
                ::send(server_.get(), p.data(), p.size(), MSG_NOSIGNAL);
            }
        }
        server_.reset();  // the client sees the end of the stream
    }
    std::optional<dbus::Transport> client_;
    dbus::Fd server_;
    std::thread thread_;
};

std::vector<std::string> bytewise(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
}

// Whole exchanges that succeed, however the server's bytes are cut into reads.
TEST(Authenticate, Exchanges) {
    const std::string nul(1, '\0');
    // The server answers ahead of the client; bytes after the last line are the message stream.
    const std::string leftover("l\x01\x00\x01\r\n", 6);
    struct Case {
        const char* name;
        bool local;
        std::vector<ScriptedServer::Exchange> script;
        bool unixFd;
        std::string guid;
        std::string leftover;
    };
    const Case cases[] = {
        {"lines split across reads",
         true,
         {{nul, {}},
          {"AUTH\r\n", bytewise("REJECTED EXTERNAL\r\n")},
          {external, {"OK 0123", "4567\r", "\n"}},
          {"NEGOTIATE_UNIX_FD\r\n", bytewise("AGREE_UNIX_FD\r\n")},
          {"BEGIN\r\n", {}}},
         true,
         "01234567",
         ""},
        {"lines glued together leave the rest over",
         true,
         {{nul, {}},
          {"AUTH\r\n", {"REJECTED ANONYMOUS EXTERNAL\r\nOK 89ab\r\nAGREE_UNIX_FD\r\n" + leftover}},
          {external, {}},
          {"NEGOTIATE_UNIX_FD\r\n", {}},
          {"BEGIN\r\n", {}}},
         true,
         "89ab",
         leftover},
        {"no fd negotiation off a local socket",
         false,
         {{nul, {}},
          {"AUTH\r\n", {"REJECTED EXTERNAL\r\n"}},
          {external, {"OK 01\r\n"}},
          {"BEGIN\r\n", {}}},
         false,
         "01",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.local, c.script);
        dbus::AuthResult result = dbus::authenticate(server.transport(), options(true));
        server.join();
        // The client said every line of the script, and nothing else.
        std::vector<std::string> said;
        for (const auto& x : c.script) said.push_back(x.expect);
        EXPECT_EQ(server.received, said);
        EXPECT_EQ(result.unixFd, c.unixFd);
        EXPECT_EQ(result.guid, c.guid);
        EXPECT_EQ(result.leftover, c.leftover);
    }
}

TEST(Authenticate, Failures) {
    struct Case {
        const char* name;
        std::vector<ScriptedServer::Exchange> script;
        std::string error;
    };
    // A packet must fit one read of the client, or the socket would cut it.
    std::vector<std::string> longLine{"REJECTED EXTERNAL"};
    for (int i = 0; i < 5; ++i) longLine.push_back(std::string(4000, ' '));
    longLine.push_back("\r\n");
    const Case cases[] = {
        {"end of stream", {{std::string(1, '\0'), {}}, {"AUTH\r\n", {"REJECTED EXT"}}}, "EOF"},
        {"over-long line", {{std::string(1, '\0'), {}}, {"AUTH\r\n", longLine}}, protocolError},
        {"rejected everything",
         {{std::string(1, '\0'), {}},
          {"AUTH\r\n", {"REJECTED EXTERNAL\r\n"}},
          {external, {"REJECTED EXTERNAL\r\n"}}},
         failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(true, c.script);
        try {
            dbus::authenticate(server.transport(), options());
            ADD_FAILURE() << "authenticated";
        } catch (const dbus::Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        server.join();
    }
}

}  // namespace

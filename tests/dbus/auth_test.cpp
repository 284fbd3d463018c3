#include "dbus/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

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

AuthClient::Options options(bool unixFd = true, std::string home = "/nonexistent") {
    return AuthClient::Options{1000, unixFd, std::move(home)};
}

const std::string external = "AUTH EXTERNAL 31303030\r\n";
const std::string cookieAuth = "AUTH DBUS_COOKIE_SHA1 31303030\r\n";
const std::string protocolError = "dbus: authentication protocol error";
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

std::string sha1Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return hex(std::string(reinterpret_cast<char*>(md), len));
}

// A home with a keyring directory of mode 0700 holding the context "ctx".
struct Keyring {
    TempDir home;
    fs::path dir = home.path() / ".dbus-keyrings";
    Keyring() {
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        write("ctx", "7 1700000000 00ff\n42 1700000100 c0ffee0123456789\n");
    }
    void write(const fs::path& rel, const std::string& content) const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << content;
    }
};

// Feeds the cookie challenge and returns the client's answer to it.
std::string answerChallenge(const std::string& home, const std::string& challenge) {
    AuthClient client(options(false, home));
    client.start();
    EXPECT_EQ(client.feed("REJECTED DBUS_COOKIE_SHA1 EXTERNAL"), cookieAuth);
    return client.feed("DATA " + hex(challenge));
}

TEST(AuthClient, CookieResponseProvesTheCookie) {
    Keyring keyring;
    AuthClient client(options(false, keyring.home.path().string()));
    client.start();
    ASSERT_EQ(client.feed("REJECTED DBUS_COOKIE_SHA1"), cookieAuth);
    std::string reply = client.feed("DATA " + hex("ctx 42 serverchallenge123"));
    ASSERT_TRUE(reply.starts_with("DATA ") && reply.ends_with("\r\n")) << reply;
    std::string decoded = unhex(reply.substr(5, reply.size() - 7));
    size_t space = decoded.find(' ');
    ASSERT_NE(space, std::string::npos) << decoded;
    std::string clientChallenge = decoded.substr(0, space);
    EXPECT_GE(clientChallenge.size(), 16u);
    EXPECT_EQ(decoded.substr(space + 1),
              sha1Hex("serverchallenge123:" + clientChallenge + ":c0ffee0123456789"));
    EXPECT_EQ(client.feed("OK 01"), "BEGIN\r\n");
    EXPECT_TRUE(client.done());

    // A fresh client challenge each time.
    EXPECT_NE(answerChallenge(keyring.home.path().string(), "ctx 42 serverchallenge123"), reply);
}

TEST(AuthClient, CookieMechanismFailsSafely) {
    Keyring keyring;
    std::string home = keyring.home.path().string();
    // Each of these would find a valid cookie if the context name were taken as a path.
    keyring.write(".hidden", "1 1 aa\n");
    keyring.write("sub/ctx", "1 1 aa\n");
    keyring.write("a\\b", "1 1 aa\n");
    keyring.write("a.b", "1 1 aa\n");
    std::ofstream(keyring.home.path() / "outside") << "1 1 aa\n";

    const std::string challenges[] = {
        "../outside 1 chal",
        ".hidden 1 chal",
        "sub/ctx 1 chal",
        "a\\b 1 chal",
        "a.b 1 chal",
        std::string("ctx\0x 42 chal", 13),  // the NUL would open the "ctx" keyring
        "ctx\x7f 42 chal",
        "ctx 99 chal",     // no such cookie
        "missing 1 chal",  // no such keyring file
        "ctx 42",          // malformed challenge
    };
    for (const std::string& challenge : challenges) {
        EXPECT_EQ(answerChallenge(home, challenge), "CANCEL\r\n") << challenge;
    }
    // Not hex at all.
    AuthClient client(options(false, home));
    client.start();
    client.feed("REJECTED DBUS_COOKIE_SHA1 EXTERNAL");
    EXPECT_EQ(client.feed("DATA zz"), "CANCEL\r\n");
    // After the cancel the server rejects, and the next mechanism follows.
    EXPECT_EQ(client.feed("REJECTED DBUS_COOKIE_SHA1 EXTERNAL"), external);

    // A keyring directory that others may read or write is ignored.
    for (fs::perms extra : {fs::perms::group_write, fs::perms::group_read, fs::perms::others_read,
                            fs::perms::others_write}) {
        fs::permissions(keyring.dir, fs::perms::owner_all | extra, fs::perm_options::replace);
        EXPECT_EQ(answerChallenge(home, "ctx 42 chal"), "CANCEL\r\n") << static_cast<int>(extra);
    }
    fs::permissions(keyring.dir, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_TRUE(answerChallenge(home, "ctx 42 chal").starts_with("DATA "));
}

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

TEST(Authenticate, LinesSplitAcrossReads) {
    ScriptedServer server(true, {{std::string(1, '\0'), {}},
                                 {"AUTH\r\n", bytewise("REJECTED EXTERNAL\r\n")},
                                 {external, {"OK 0123", "4567\r", "\n"}},
                                 {"NEGOTIATE_UNIX_FD\r\n", bytewise("AGREE_UNIX_FD\r\n")},
                                 {"BEGIN\r\n", {}}});
    dbus::AuthResult result = dbus::authenticate(server.transport(), options());
    server.join();
    EXPECT_EQ(server.received.size(), 5u);
    EXPECT_TRUE(result.unixFd);
    EXPECT_EQ(result.guid, "01234567");
    EXPECT_EQ(result.leftover, "");
}

TEST(Authenticate, LinesGluedTogetherLeaveTheRestOver) {
    // The server answers ahead of the client; bytes after the last line are the message stream.
    const std::string leftover("l\x01\x00\x01\r\n", 6);
    ScriptedServer server(
        true,
        {{std::string(1, '\0'), {}},
         {"AUTH\r\n", {"REJECTED ANONYMOUS EXTERNAL\r\nOK 89ab\r\nAGREE_UNIX_FD\r\n" + leftover}},
         {external, {}},
         {"NEGOTIATE_UNIX_FD\r\n", {}},
         {"BEGIN\r\n", {}}});
    dbus::AuthResult result = dbus::authenticate(server.transport(), options());
    server.join();
    EXPECT_EQ(server.received.size(), 5u);
    EXPECT_TRUE(result.unixFd);
    EXPECT_EQ(result.guid, "89ab");
    EXPECT_EQ(result.leftover, leftover);
}

TEST(Authenticate, NoFdNegotiationOffALocalSocket) {
    ScriptedServer server(false, {{std::string(1, '\0'), {}},
                                  {"AUTH\r\n", {"REJECTED EXTERNAL\r\n"}},
                                  {external, {"OK 01\r\n"}},
                                  {"BEGIN\r\n", {}}});
    dbus::AuthResult result = dbus::authenticate(server.transport(), options(true));
    server.join();
    EXPECT_EQ(server.received.back(), "BEGIN\r\n");
    EXPECT_FALSE(result.unixFd);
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

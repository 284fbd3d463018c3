// The authentication exchange driven by a hostile server. Input: one byte of flags (bit 0: offer
// fd passing, bit 1: local socket), one byte of packet size for the server's bytes (0: 4096), then
// the server's bytes.
//
// First AuthClient alone is fed the server's lines: it must only ever answer with well-formed
// protocol lines, and fail only with dbus::Error. Then authenticate() runs the same bytes over a
// socket, cut into packets, and must come to the same outcome: line framing must not depend on
// how the bytes arrive.
//
// The cookie mechanism runs on tools in memory (cookieTools below): no file is read.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dbus/auth.h"
#include "dbus/auth_exchange.h"
#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/sha1.h"
#include "dbus/transport.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "auth fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

// The cookie tools in memory: a keyring holding cookie 1234 of context org_freedesktop_general,
// so a DATA line naming it reaches the digest (the real one), and fixed random bytes.
dbus::AuthClient::CookieTools cookieTools() {
    return {[](std::string_view context) -> std::optional<std::string> {
                if (context != "org_freedesktop_general") return std::nullopt;
                return "1234 1700000000 0123456789abcdef0123456789abcdef0123456789abcdef\n"
                       "77 1700000000 00ff\n";
            },
            dbus::sha1Hex,
            [](size_t count) -> std::optional<std::string> { return std::string(count, 'r'); }};
}

// Each answer is zero or more lines of printable ASCII, each ended by "\r\n".
void checkAnswer(std::string_view answer) {
    while (!answer.empty()) {
        size_t end = answer.find("\r\n");
        if (end == std::string_view::npos) fail("answer not ended by CRLF");
        if (end == 0) fail("empty answer line");
        for (char c : answer.substr(0, end)) {
            if (c < 0x20 || c > 0x7e) fail("non-printable byte in an answer");
        }
        answer.remove_prefix(end + 2);
    }
}

// The first word of a DATA line's hex-decoded argument (the cookie context), or nullopt when the
// argument is not hex.
std::optional<std::string> cookieContext(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (char c : hex.substr(i, 2)) {
            const char* digits = "0123456789abcdef0123456789ABCDEF";
            const char* at = std::strchr(digits, c);
            if (c == '\0' || at == nullptr) return std::nullopt;
            v = v * 16 + static_cast<int>((at - digits) % 16);
        }
        text.push_back(static_cast<char>(v));
    }
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find(' ', start) - start);
}

// The D-Bus specification's rule for context names: ASCII, not empty, none of / \ space
// newline carriage return tab or period.
bool validContext(std::string_view context) {
    if (context.empty()) return false;
    for (char c : context) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e || c == '/' || c == '\\' || c == ' ' || c == '.') return false;
    }
    return true;
}

struct Outcome {
    bool done = false;
    std::string error;  // the text when it failed; empty when done or out of input
    bool unixFd = false;
    std::string guid;
    size_t consumed = 0;  // bytes of input up to the end of the last line taken
};

Outcome runMachine(const dbus::AuthClient::Options& options, std::string_view server) {
    Outcome o;
    dbus::AuthClient client(options);
    const std::string first = client.start();
    if (first != "AUTH\r\n") fail("first line", first);
    std::string last;
    while (!client.done()) {
        size_t end = server.find("\r\n", o.consumed);
        if (end == std::string_view::npos) return o;
        std::string_view line = server.substr(o.consumed, end - o.consumed);
        o.consumed = end + 2;
        try {
            last = client.feed(line);
        } catch (const dbus::Error& e) {
            o.error = e.what();
            if (o.error != "dbus: authentication protocol error" &&
                o.error != "dbus: authentication failed")
                fail("unexpected error text", o.error);
            return o;
        }
        checkAnswer(last);
        // A cookie is only ever proved for a context the rules allow (the keyring's file must
        // not be reachable under another name).
        if (line.substr(0, 5) == "DATA " && last.substr(0, 5) == "DATA ") {
            std::optional<std::string> context = cookieContext(line.substr(5));
            if (context && !validContext(*context)) {
                std::string hex;
                for (unsigned char c : *context)
                    hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
                fail("answered a cookie challenge for an invalid context (hex):", hex);
            }
        }
    }
    if (last != "BEGIN\r\n") fail("done without BEGIN", last);
    if (client.unixFdEnabled() && !options.offerUnixFd) fail("fd passing that was not offered");
    o.done = true;
    o.unixFd = client.unixFdEnabled();
    o.guid = client.guid();
    return o;
}

// Bytes the client has not yet taken from the socket.
int unread(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) fail("SIOCOUTQ", std::strerror(errno));
    return queued;
}

// The server's side of the socket: sends `bytes` in packets of `packet` bytes, then ends its
// output, and reads and drops what the client sends until the client closes.
//
// The end is sent only once the client has taken every packet: a non-blocking read of a
// SOCK_SEQPACKET socket can see the queue empty, then the end that follows the last packet, and
// report end of stream with that packet still queued (a kernel race; a byte stream, which the
// bus transports are, checks both under one lock). Up to once in 15,000 rounds on a loaded machine
// here.
void serve(int fd, std::string_view bytes, size_t packet) {
    size_t sent = 0;
    bool open = true;
    for (;;) {
        bool draining = false;  // all sent, waiting for the client to take it
        if (sent == bytes.size() && open) {
            draining = unread(fd) > 0;
            if (!draining) {
                ::shutdown(fd, SHUT_WR);
                open = false;
            }
        }
        const bool sending = open && !draining;
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, draining ? 1 : -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char sink[4096];
            ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        if (sending && (p.revents & POLLOUT)) {
            size_t n = std::min(packet, bytes.size() - sent);
            ssize_t w = ::send(fd, bytes.data() + sent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) sent += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }
}

// One server thread for the whole run: a thread per input would cost more than the input.
class Server {
  public:
    Server() : thread_([this] { loop(); }) {}
    ~Server() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            wake_.notify_all();
        }
        thread_.join();
    }

    void start(int fd, std::string_view bytes, size_t packet) {
        std::lock_guard lock(mutex_);
        fd_ = fd, bytes_ = bytes, packet_ = packet, busy_ = true;
        wake_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !busy_; });
    }

  private:
    void loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return busy_ || stop_; });
            if (stop_) return;
            lock.unlock();
            serve(fd_, bytes_, packet_);
            lock.lock();
            busy_ = false;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    int fd_ = -1;
    std::string_view bytes_;
    size_t packet_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: starts after the fields it reads
};

Server* server;  // made in LLVMFuzzerInitialize, after the sanitizers are up

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Server instance;
    server = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool offer = data[0] & 1;
    const bool local = data[0] & 2;
    const size_t packet = data[1] == 0 ? 4096 : data[1];
    const std::string_view server(reinterpret_cast<const char*>(data) + 2, size - 2);

    // authenticate() offers fd passing on local sockets only.
    const dbus::AuthClient::Options options{::getuid(), offer && local, cookieTools()};
    const Outcome expected = runMachine(options, server);

    // Past the line limit authenticate() rightly refuses what the machine alone accepts.
    if (server.size() > 16 * 1024) return 0;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    dbus::Fd peer(pair[1]);
    ::server->start(peer.get(), server, packet);
    Outcome got;
    {
        dbus::Transport transport(dbus::Fd(pair[0]), local);
        try {
            dbus::AuthResult r = authenticate(transport, {::getuid(), offer, cookieTools()});
            got.done = true;
            got.unixFd = r.unixFd;
            got.guid = r.guid;
            std::string_view rest = server.substr(expected.consumed);
            if (expected.done && rest.substr(0, r.leftover.size()) != r.leftover)
                fail("leftover is not what followed the last line");
        } catch (const dbus::Error& e) {
            got.error = e.what();
            if (got.error.empty()) fail("empty error text");
        }
    }  // closing our end lets the server finish
    ::server->wait();

    if (got.done != expected.done) {
        fail(got.done ? "authenticate succeeded where the lines fail"
                      : "authenticate failed where the lines succeed:",
             got.error);
    }
    if (expected.done && (got.unixFd != expected.unixFd || got.guid != expected.guid))
        fail("authenticate negotiated something else than the lines");
    if (!expected.error.empty() && got.error != expected.error)
        fail("authenticate failed with another text:", got.error + " / " + expected.error);
    return 0;
}

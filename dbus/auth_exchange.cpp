#include "dbus/auth_exchange.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/file.h"
#include "dbus/sha1.h"
#include "dbus/transport.h"
#include "dbus/user.h"

namespace dbus {

namespace {

constexpr size_t maxLineLength = 16 * 1024;

// The keyring proves only that we can read a file of the user we claim to be (the real user):
// its directory must be that user's, closed to everyone else, and neither it nor the cookie file
// may be reached through a symlink, which another user may have put there.
std::optional<std::string> keyringOf(const std::string& home, std::string_view context) {
    std::string path = home + "/.dbus-keyrings";
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return std::nullopt;
    if (st.st_uid != ::getuid()) return std::nullopt;
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) return std::nullopt;

    // Not blocking, so that a FIFO in its place cannot hang the authentication.
    std::string name(context);  // safe as a file name: the client checked it
    Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    try {
        return readToEnd(file.get(), path + "/" + name);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> randomBytes(size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return bytes;
}

}  // namespace

AuthClient::CookieTools systemCookieTools(std::string home) {
    return AuthClient::CookieTools{
        [home = std::move(home)](std::string_view context) { return keyringOf(home, context); },
        sha1Hex,
        randomBytes,
    };
}

std::string authHomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;

    std::optional<UserEntry> user = realUserEntry();
    if (user && !user->home.empty()) return user->home;
    return "/";
}

AuthResult authenticate(Transport& transport, const AuthClient::Options& options,
                        std::chrono::milliseconds limit) {
    // A server that accepted us and then says nothing would keep us waiting for ever.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto late = [&] {
        return Error("dbus: no answer to the authentication within " + durationText(limit));
    };
    auto receive = [&](char* chunk, size_t size) {
        for (;;) {
            if (std::optional<size_t> n = transport.receiveNow(chunk, size, nullptr)) return *n;
            int left = millisecondsUntil(deadline);
            if (left == 0 || transport.wait(Transport::For::Input, left).timedOut) throw late();
        }
    };
    auto send = [&](std::string_view line) {
        if (!transport.sendAll(line, deadline)) throw late();
    };
    AuthClient::Options effective = options;
    effective.offerUnixFd = options.offerUnixFd && transport.local();
    AuthClient client(effective);

    transport.sendCredentialsByte();
    send(client.start());

    std::string buffer;
    char chunk[4096];
    size_t scanned = 0;  // bytes of buffer known to hold no "\r\n"
    while (!client.done()) {
        size_t end = buffer.find("\r\n", scanned > 0 ? scanned - 1 : 0);
        if (end == std::string::npos) {
            if (buffer.size() > maxLineLength) throw Error(std::string(AuthClient::kProtocolError));
            scanned = buffer.size();
            size_t n = receive(chunk, sizeof chunk);
            if (n == 0) throw Error("EOF");
            buffer.append(chunk, n);
            continue;
        }
        if (end > maxLineLength) throw Error(std::string(AuthClient::kProtocolError));
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        scanned = 0;
        std::string reply = client.feed(line);
        if (!reply.empty()) send(reply);
    }
    return AuthResult{client.unixFdEnabled(), client.guid(), std::move(buffer)};
}

}  // namespace dbus

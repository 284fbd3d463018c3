/*
 * Opens a stream socket to a bus over a Unix path, an abstract name or TCP, then moves bytes and
 * file descriptors over it. Connecting by address string parses it into entries and tries them in
 * order, each handed to the helper for its kind. A helper returns a connected Transport that owns
 * the descriptor, or throws with the step that failed. Reads and sends return at once rather than
 * block, so callers sleep in wait() between them. sendAll() is that loop for output, and the TCP
 * helper uses it to deliver the nonce.
 */
#include "dbus/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "dbus/error.h"
#include "dbus/file.h"
#include "dbus/timeouts.h"

namespace dbus {

namespace {

// Linux accepts at most this many fds in one message (SCM_MAX_FD), so a control buffer of this
// size is never truncated by a well-behaved peer.
constexpr size_t maxFdsPerMessage = 253;

// connect(2) that survives EINTR: the connection then goes on in the background, so wait for it
// and take its result from SO_ERROR.
int connectSocket(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return errno;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, -1);
        // Poll again rather than connect again: a second connect on a socket still connecting
        // fails with EALREADY.
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        int err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
        // Still 0 when the background connection succeeded, so both ways out give the caller 0 or
        // an errno value.
        return err;
    }
}

Transport connectUnix(const AddressEntry& entry) {
    bool hasPath = entry.has("path");
    bool hasAbstract = entry.has("abstract");
    if (!hasPath && !hasAbstract)
        throw Error("dbus: invalid address (neither path nor abstract set)");
    if (hasPath && hasAbstract) throw Error("dbus: invalid address (both path and abstract set)");

    std::string name = hasPath ? entry.get("path") : entry.get("abstract");
    // The "@" is for error texts only; the socket address itself gets a NUL byte there.
    std::string shown = hasPath ? name : "@" + name;
    std::string what = "dial unix " + shown;

    // Zeroed as a whole: this supplies the NUL before an abstract name and the one after a path,
    // as only the name's own bytes are copied in.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte and is not NUL-terminated.
    size_t offset = hasPath ? 0 : 1;
    // With Linux's 108-byte sun_path, both kinds may have 107 bytes of name: a path needs one more
    // for its closing NUL, an abstract name one for its leading NUL.
    if (offset + name.size() + (hasPath ? 1 : 0) > sizeof addr.sun_path) {
        throw Error(systemErrorText(what + ": connect", ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path + offset, name.data(), name.size());
    // The exact length matters for an abstract name, where every byte counted belongs to the name,
    // trailing zeros included. With sun_path at offset 2, abstract "bus" gives 2 + 1 + 3 = 6, and
    // path "/bus" gives 2 + 4 + 1 = 7.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                           (hasPath ? 1 : 0));

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error(systemErrorText(what + ": socket", errno));
    if (int err = connectSocket(fd.get(), reinterpret_cast<sockaddr*>(&addr), len)) {
        throw Error(systemErrorText(what + ": connect", err));
    }
    return Transport(std::move(fd), true);
}

// Lets a unique_ptr free the whole result list however connectTcp is left, by return or by throw.
struct AddrInfoFree {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

Transport connectTcp(const AddressEntry& entry, bool nonce) {
    std::string host = entry.get("host");
    std::string port = entry.get("port");
    if (nonce) {
        if (host.empty() || port.empty() || !entry.has("noncefile")) {
            throw Error("dbus: unsupported address (must set host, port and noncefile)");
        }
    } else if (host.empty() || port.empty()) {
        throw Error("dbus: unsupported address (must set host and port)");
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port must be a number; a service name makes the lookup fail.
    hints.ai_flags = AI_NUMERICSERV;
    // Without a family the hint stays AF_UNSPEC, and the lookup may return both IPv4 and IPv6
    // addresses.
    if (entry.has("family")) {
        std::string family = entry.get("family");
        if (family == "ipv4") {
            hints.ai_family = AF_INET;
        } else if (family == "ipv6") {
            hints.ai_family = AF_INET6;
        } else {
            throw Error("dbus: invalid tcp family (must be ipv4 or ipv6)");
        }
    }

    // For error texts only: host "::1" with port "1234" shows as "[::1]:1234", while the lookup
    // gets the bare host.
    std::string hostPort =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    std::string what = "dial tcp " + hostPort;

    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        throw Error(what + ": lookup " + host + ": " + reason);
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);

    int lastErr = ECONNREFUSED;
    std::string lastStep = "connect";
    // The first address that connects is used. A failure overwrites the one before, so the error
    // thrown at the end tells of the last address tried.
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastErr = errno;
            lastStep = "socket";
            continue;
        }
        if (int err = connectSocket(fd.get(), ai->ai_addr, ai->ai_addrlen)) {
            lastErr = err;
            lastStep = "connect";
            continue;
        }
        // Messages are small and answered one by one: do not let Nagle hold them back.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Transport transport(std::move(fd), false);
        // The nonce must be the first bytes on the stream. The time limit starts here, after
        // connecting. A failure from here on throws out of the loop, so no further address is
        // tried.
        if (nonce) {
            std::string content = readWholeFile(entry.get("noncefile"));
            if (!transport.sendAll(content, std::chrono::steady_clock::now() + kCallTimeout))
                throw Error("dbus: the server took no nonce within " + durationText(kCallTimeout));
        }
        return transport;
    }
    throw Error(systemErrorText(what + ": " + lastStep, lastErr));
}

}  // namespace

Transport Transport::connect(const AddressEntry& entry) {
    if (!entry.hasTransport) throw Error("dbus: invalid bus address (no transport)");
    if (entry.transport == "unix") return connectUnix(entry);
    if (entry.transport == "tcp") return connectTcp(entry, false);
    if (entry.transport == "nonce-tcp") return connectTcp(entry, true);
    throw Error("dbus: invalid bus address (invalid or unsupported transport)");
}

Transport Transport::connect(std::string_view address) {
    std::vector<AddressEntry> entries = parseAddress(address);
    if (entries.empty()) throw Error("dbus: invalid bus address (no transport)");
    std::string lastError;
    for (const AddressEntry& entry : entries) {
        try {
            return connect(entry);
        } catch (const Error& e) {
            // An entry that is malformed or of an unsupported transport counts as one failed
            // attempt, like a refused connection. Exceptions other than Error end the search.
            lastError = e.what();
        }
    }
    throw Error(lastError);
}

void Transport::sendCredentialsByte() {
    char nul = '\0';
    iovec iov{&nul, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    // On a TCP socket msg_control stays null and the NUL byte goes alone.
    if (local_) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_CREDENTIALS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred{::getpid(), ::getuid(), ::getgid()};
        std::memcpy(CMSG_DATA(cmsg), &cred, sizeof cred);
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(systemErrorText("write", errno));
        return;
    }
}

size_t Transport::sendNow(std::string_view data) {
    for (;;) {
        // MSG_DONTWAIT makes just this call non-blocking; the socket is not put in non-blocking
        // mode. The count may be short, and the caller keeps the rest.
        ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw Error(systemErrorText("write", errno));
    }
}

bool Transport::sendAll(std::string_view data, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The send comes before the look at the clock, so even a passed deadline gets one attempt.
        // If 4 of 10 bytes go, the remaining 6 wait for room. A wait cut short by a signal, or
        // woken by a socket error, leads back here, where sendNow tries again or throws.
        data.remove_prefix(sendNow(data));
        if (data.empty()) return true;
        int left = millisecondsUntil(deadline);
        if (left == 0 || wait(For::Output, left).timedOut) return false;
    }
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    // Rounding up turns 0.3 ms left into 1, so 0 means the deadline has really passed. The clamp
    // keeps a past deadline from becoming negative, which poll takes as no limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

Transport::Woken Transport::wait(For what, int timeoutMs, int watch, int wake) {
    // Room for output only when asked: the socket nearly always has it, so a wait for input that
    // polled for room too would wake at once. poll skips the entries of fd -1.
    short events = what == For::Input ? POLLIN : what == For::Output ? POLLOUT : POLLIN | POLLOUT;
    pollfd p[3] = {{fd_.get(), events, 0}, {watch, 0, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 3, timeoutMs);
    Woken woken;
    if (n < 0 && errno != EINTR) throw Error(systemErrorText("poll", errno));
    if (n == 0) woken.timedOut = true;
    if (n <= 0) return woken;
    // Anything besides POLLOUT counts as input, even in a wait for output alone: POLLERR or
    // POLLHUP sets this flag, and the next read finds out which it was.
    woken.input = (p[0].revents & ~POLLOUT) != 0;
    woken.output = (p[0].revents & POLLOUT) != 0;
    woken.watch = watch >= 0 && p[1].revents != 0;
    // The wake fd is only reported, not drained: until the caller reads it, each further wait
    // returns at once.
    woken.wake = wake >= 0 && p[2].revents != 0;
    return woken;
}

std::optional<size_t> Transport::receiveNow(char* buffer, size_t capacity, std::vector<Fd>* fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFdsPerMessage)];
    for (;;) {
        // Built anew for each attempt, because recvmsg writes back into msg, among others the
        // control length.
        iovec iov{buffer, capacity};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        // A peer that closes with our bytes still unread resets the stream: its end all the same.
        if (n < 0 && errno == ECONNRESET) return 0;
        if (n < 0) throw Error(systemErrorText("read", errno));
        // Take ownership of every fd at once, so that each is closed unless someone keeps it.
        std::vector<Fd> received;
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            // The length includes the header: three 4-byte fds give CMSG_LEN(12) - CMSG_LEN(0) =
            // 12 bytes, hence 3.
            size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const unsigned char* data = CMSG_DATA(cmsg);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
                received.emplace_back(fd);
            }
        }
        // Lost fds would silently shift every later message's fd indices: end the stream.
        if (msg.msg_flags & MSG_CTRUNC) throw Error("read: file descriptors truncated");
        // Handed over only after the truncation check, so a throw leaves the caller's vector as it
        // was and closes what arrived.
        if (fds != nullptr) {
            for (Fd& fd : received) fds->push_back(std::move(fd));
        }
        return static_cast<size_t>(n);
    }
}

bool Transport::peerHungUp() const {
    // No events are requested, as poll reports POLLHUP regardless, and the timeout of 0 makes this
    // a check without waiting. A failed poll counts as not hung up.
    pollfd p{fd_.get(), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

void Transport::shutdown() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace dbus

/*
 * Runs Transport against real kernel sockets: bus addresses and the exact texts of their errors,
 * the nonce and credentials sent at the start, passed fds, a vanished peer and a shutdown during a
 * read. The connection tests need one thread only, since the kernel completes a connect against
 * the listen backlog before anyone accepts; they connect first and accept afterwards, in the same
 * order. Tests of an established link use socketPair, with the Transport on one end and a bare Fd
 * on the other, where raw socket calls play the peer.
 */
#include "dbus/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dbus/error.h"
#include "dbus/temp_dir.h"

namespace fs = std::filesystem;
using dbus::Fd;
using dbus::Transport;

namespace {

// Bounds every blocking read of a test socket, so that a fault fails the test instead of
// hanging it.
void limitWait(int fd) {
    // On Linux the receive timeout bounds accept on a listener as well, which is why the listeners
    // pass through here and not only the sockets that carry data.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A read that waits for its bytes, as the connection's holder does it: what is there at once,
// else a sleep in poll for input and another try.
size_t receive(Transport& t, char* buffer, size_t capacity, std::vector<Fd>* fds = nullptr) {
    for (;;) {
        // An empty optional means nothing is there yet, while 0 is the end of the stream and is
        // returned like any count, so a caller sees the end as 0 instead of looping on.
        if (std::optional<size_t> n = t.receiveNow(buffer, capacity, fds)) return *n;
        t.wait(Transport::For::Input, -1);
    }
}

// The caller gives the length because it matters for abstract names, where each byte counted
// belongs to the name; a path ends at its zero byte.
Fd unixListener(const sockaddr_un& addr, socklen_t len) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        throw std::runtime_error("unix listener");
    }
    limitWait(fd.get());
    return fd;
}

Fd pathListener(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and at most its size less one is copied, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return unixListener(addr, sizeof addr);
}

Fd abstractListener(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero byte left at the front puts the name in the abstract namespace, which makes no
    // file. The length covers the family, that byte and the name, no more: with sizeof addr the
    // trailing zeros would become part of the name and a client asking for the short one would be
    // refused.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return unixListener(addr, offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A TCP socket on the loopback: listening, or only bound (so that connecting is refused while
// the port stays ours).
Fd tcpSocket(int family, bool listening, int* port) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Large enough for either family, and zeroed, so the port is 0: bind then picks a free one,
    // which getsockname reads back for the caller.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
    }
    // Failure gives an empty Fd and leaves *port untouched, instead of throwing as the unix
    // listeners do, so that a test can pass over IPv6 on a machine without it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
    if (listening && ::listen(fd.get(), 4) != 0) return Fd();
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    limitWait(fd.get());
    return fd;
}

// Success gives "connected", which equals none of the expected messages, so an address that
// connects by mistake shows up as a plain mismatch. Exceptions of other types pass through and
// fail the test.
std::string connectError(const std::string& address) {
    try {
        Transport::connect(address);
    } catch (const dbus::Error& e) {
        return e.what();
    }
    return "connected";
}

TEST(Transport, ConnectErrors) {
    TempDir tmp;
    std::string missing = (tmp.path() / "missing").string();
    int refused4 = 0, refused6 = 0;
    // Both sockets are held to the end of the test: while they are bound, no other process can
    // listen on these ports and turn a refusal into a connection.
    Fd bound4 = tcpSocket(AF_INET, false, &refused4);
    Fd bound6 = tcpSocket(AF_INET6, false, &refused6);
    ASSERT_TRUE(bound4);
    std::string p4 = std::to_string(refused4), p6 = std::to_string(refused6);

    // Expected texts are matched whole. An empty value counts as unset, as "path=" shows, and an
    // abstract name is printed with @ for its leading zero byte. The nonce-tcp case on the refused
    // port reports the refusal and not /x, so the connection is tried before the nonce file is
    // opened.
    const std::pair<std::string, std::string> cases[] = {
        {"nocolon", "dbus: invalid bus address (no transport)"},
        {"", "dbus: invalid bus address (no transport)"},
        {"autolaunch:", "dbus: invalid bus address (invalid or unsupported transport)"},
        {"launchd:env=X", "dbus: invalid bus address (invalid or unsupported transport)"},
        {"unix:", "dbus: invalid address (neither path nor abstract set)"},
        {"unix:guid=0123,path=", "dbus: invalid address (neither path nor abstract set)"},
        {"unix:path=/a,abstract=b", "dbus: invalid address (both path and abstract set)"},
        {"unix:path=" + missing, "dial unix " + missing + ": connect: No such file or directory"},
        {"unix:abstract=transport-test-nobody-" + std::to_string(::getpid()),
         "dial unix @transport-test-nobody-" + std::to_string(::getpid()) +
             ": connect: Connection refused"},
        {"tcp:host=127.0.0.1", "dbus: unsupported address (must set host and port)"},
        {"tcp:port=1,family=ipv4", "dbus: unsupported address (must set host and port)"},
        {"tcp:host=127.0.0.1,port=1,family=ipv5",
         "dbus: invalid tcp family (must be ipv4 or ipv6)"},
        {"tcp:host=127.0.0.1,port=" + p4,
         "dial tcp 127.0.0.1:" + p4 + ": connect: Connection refused"},
        {"tcp:host=127.0.0.1,port=" + p4 + ",family=ipv4",
         "dial tcp 127.0.0.1:" + p4 + ": connect: Connection refused"},
        {"nonce-tcp:host=127.0.0.1,port=1",
         "dbus: unsupported address (must set host, port and noncefile)"},
        {"nonce-tcp:host=127.0.0.1,noncefile=/x",
         "dbus: unsupported address (must set host, port and noncefile)"},
        {"nonce-tcp:host=127.0.0.1,port=1,noncefile=/x,family=inet",
         "dbus: invalid tcp family (must be ipv4 or ipv6)"},
        {"nonce-tcp:host=127.0.0.1,port=" + p4 + ",noncefile=/x",
         "dial tcp 127.0.0.1:" + p4 + ": connect: Connection refused"},
        // Every entry fails: the last one's error is the result.
        {"unix:path=" + missing + ";tcp:host=127.0.0.1",
         "dbus: unsupported address (must set host and port)"},
        {"tcp:host=127.0.0.1;unix:path=" + missing,
         "dial unix " + missing + ": connect: No such file or directory"},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(connectError(address), expected) << address;
    }
    // IPv6 loopback may be missing, so this case runs only if the bind worked. The message puts
    // the address in brackets to keep its colons apart from the port's.
    if (bound6) {
        EXPECT_EQ(connectError("tcp:host=::1,port=" + p6 + ",family=ipv6"),
                  "dial tcp [::1]:" + p6 + ": connect: Connection refused");
    }
}

TEST(Transport, ConnectsUnixPathAndAbstract) {
    TempDir tmp;
    fs::path path = tmp.path() / "sock";
    Fd byPath = pathListener(path);
    // Abstract names are shared by all processes in the network namespace; the pid keeps test runs
    // at the same time from colliding.
    std::string abstract = "transport-test-" + std::to_string(::getpid());
    Fd byName = abstractListener(abstract);

    // An unsupported first entry is passed over; unknown keys such as guid are ignored.
    Transport t1 = Transport::connect("foo:bar=1;unix:path=" + path.string() + ",guid=0123");
    EXPECT_TRUE(t1.local());
    // Succeeds only if the connection really reached this listener; the connect above finished
    // without waiting for it.
    Fd accepted1(::accept(byPath.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted1);

    Transport t2 = Transport::connect("unix:abstract=" + abstract);
    EXPECT_TRUE(t2.local());
    Fd accepted2(::accept(byName.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted2);

    // The socket must not leak into children.
    EXPECT_TRUE(::fcntl(t1.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(t2.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Transport, ConnectsTcpAndSendsTheNonceFirst) {
    int port = 0;
    Fd listener = tcpSocket(AF_INET, true, &port);
    ASSERT_TRUE(listener);
    std::string p = std::to_string(port);

    Transport plain = Transport::connect("tcp:host=127.0.0.1,port=" + p + ",family=ipv4");
    EXPECT_FALSE(plain.local());
    EXPECT_TRUE(::fcntl(plain.fd(), F_GETFD) & FD_CLOEXEC);
    // Connections leave the queue in the order they were made, so this one has to be taken before
    // a later accept can return a later connection.
    Fd first(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(first);

    TempDir tmp;
    fs::path noncefile = tmp.path() / "nonce";
    // The length is given because the second byte is zero and would end a C string: 5 bytes up to
    // \xff, then 13 of text, 18 in all. Zero, newline and carriage return would show a nonce read
    // as text or cut short.
    std::string nonce("\x01\x00\n\r\xff nonce-bytes!", 18);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before connect reads it.
    std::ofstream(noncefile, std::ios::binary) << nonce;

    // A missing nonce file is the error, after the connection was made.
    EXPECT_EQ(connectError("nonce-tcp:host=127.0.0.1,port=" + p + ",noncefile=/nonexistent/n"),
              "open /nonexistent/n: No such file or directory");
    // The failed attempt had already connected and still stands in the queue; without this accept,
    // the one for t would return the dead connection.
    Fd dropped(::accept(listener.get(), nullptr, nullptr));

    Transport t = Transport::connect("nonce-tcp:host=localhost,port=" + p +
                                     ",family=ipv4,noncefile=" + noncefile.string());
    // Nobody has accepted yet: the bytes wait in the kernel's buffers until the server end reads
    // them.
    ASSERT_TRUE(t.sendAll("after", std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    Fd server(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);
    limitWait(server.get());
    std::string got;
    char buf[64];
    // TCP keeps no message borders, so the nonce and "after" may come in pieces; the loop reads
    // until 18 + 5 = 23 bytes are there. A timeout or an early end makes recv return -1 or 0 and
    // fails the test.
    while (got.size() < nonce.size() + 5) {
        ssize_t n = ::recv(server.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, nonce + "after");
}

std::pair<Transport, Fd> socketPair(int type = SOCK_STREAM) {
    int sv[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("pair");
    limitWait(sv[0]);
    limitWait(sv[1]);
    return {Transport(Fd(sv[0]), true), Fd(sv[1])};
}

TEST(Transport, CredentialsByteCarriesOurIdentity) {
    auto [t, peer] = socketPair();
    int one = 1;
    // The kernel hands credentials to a receiver only if it has asked for them, so this comes
    // before the byte is sent.
    ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
    t.sendCredentialsByte();

    // Starts as something other than zero, so that the check below proves a zero byte arrived.
    char byte = 'x';
    iovec iov{&byte, 1};
    // Aligned for cmsghdr, since the CMSG macros read headers straight out of this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(::recvmsg(peer.get(), &msg, 0), 1);
    EXPECT_EQ(byte, '\0');
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(cmsg, nullptr);
    ASSERT_EQ(cmsg->cmsg_type, SCM_CREDENTIALS);
    ucred cred;
    std::memcpy(&cred, CMSG_DATA(cmsg), sizeof cred);
    EXPECT_EQ(cred.pid, ::getpid());
    EXPECT_EQ(cred.uid, ::getuid());
    EXPECT_EQ(cred.gid, ::getgid());
}

// What a peer does to pass an fd: sendmsg with SCM_RIGHTS, beside the bytes.
void sendWithFd(int socket, std::string_view data, int fd) {
    // iov_base is not const, though sendmsg only reads through it.
    iovec iov{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN counts the header and the int without the padding behind it, CMSG_SPACE above
    // counts both: 20 and 24 bytes on 64-bit Linux.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    // The result counts the data bytes alone, not the control data. On a stream socket at least
    // one data byte must go along to carry the fd.
    ASSERT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

TEST(Transport, ReceivesFdsCloseOnExecAndClosesUntaken) {
    auto [b, a] = socketPair();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd pipeRead(p[0]), pipeWrite(p[1]);

    sendWithFd(a.get(), "hello", pipeWrite.get());
    std::vector<Fd> fds;
    char buf[16];
    size_t n = receive(b, buf, sizeof buf, &fds);
    EXPECT_EQ(std::string(buf, n), "hello");
    ASSERT_EQ(fds.size(), 1u);
    // Close-on-exec belongs to a descriptor and does not travel with it, so the flag on the copy
    // is set by the receiving side.
    EXPECT_TRUE(::fcntl(fds[0].get(), F_GETFD) & FD_CLOEXEC);
    struct stat sent {
    }, got{};
    ::fstat(pipeWrite.get(), &sent);
    ::fstat(fds[0].get(), &got);
    // The copy is a new descriptor; an equal inode shows that it refers to the same pipe.
    EXPECT_EQ(sent.st_ino, got.st_ino);

    // Received fds that nobody takes are closed: once ours and the received copy are gone, the
    // pipe's reader sees its end.
    sendWithFd(a.get(), "x", pipeWrite.get());
    // Both known write ends must go before the read below, which would block instead of returning
    // 0 if any write end were still open.
    pipeWrite.reset();
    fds.clear();
    EXPECT_EQ(receive(b, buf, sizeof buf), 1u);
    EXPECT_EQ(::read(pipeRead.get(), buf, 1), 0);
}

TEST(Transport, SendToClosedPeerIsAnErrorNotSigpipe) {
    // With the default action a raised SIGPIPE would kill the whole test process, even if the
    // runner had it ignored. The old handler is put back at the end, so nothing between may return
    // early; ADD_FAILURE does not.
    auto* old = ::signal(SIGPIPE, SIG_DFL);
    auto [t, peer] = socketPair();
    peer.reset();
    try {
        t.sendAll("data", std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ADD_FAILURE() << "sent to a closed peer";
    } catch (const dbus::Error& e) {
        EXPECT_STREQ(e.what(), "write: Broken pipe");
    }
    ::signal(SIGPIPE, old);
}

TEST(Transport, ShutdownWakesReceive) {
    auto [t, peer] = socketPair();
    // Lambdas may not capture a structured binding by name in C++17; the init-capture makes a
    // proper reference to it.
    auto reading = std::async(std::launch::async, [&t = t] {
        char buf[8];
        return receive(t, buf, sizeof buf);
    });
    // Gives the reader time to fall asleep in poll. Should it be slower, it meets the end on its
    // first try, and the result expected is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.shutdown();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
    // Shutdown ends the traffic but keeps the descriptor, so its number cannot be reused while
    // another thread is still in a call on it.
    EXPECT_GE(::fcntl(t.fd(), F_GETFD), 0);  // still open
}

}  // namespace

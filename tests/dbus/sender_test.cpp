// The writing side on a socketpair whose peer reads only when the test says: what goes at once,
// what waits, in which order the peer gets it, and what a withdrawn call leaves of the stream.

#include "dbus/sender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "dbus/error.h"

namespace {

using dbus::Sender;
using Kind = dbus::OutgoingQueue::Kind;

// Far more than a socketpair's buffers hold, so that it cannot go at once.
constexpr size_t kBig = 4 * 1024 * 1024;

struct Pair {
    dbus::Fd peer;
    dbus::Transport transport;
    Sender sender{transport};

    Pair() : Pair(ends()) {}
    explicit Pair(std::pair<dbus::Fd, dbus::Fd> fds)
        : peer(std::move(fds.second)), transport(std::move(fds.first), true) {}
    static std::pair<dbus::Fd, dbus::Fd> ends() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        return {dbus::Fd(fds[0]), dbus::Fd(fds[1])};
    }

    Sender::Sent send(Kind kind, std::string bytes, bool* moved) {
        return sender.send(
            kind, [&](uint32_t) { return std::string_view(bytes); }, [](uint32_t) {}, moved);
    }
    // One read of the peer's, with nothing written meanwhile.
    std::string readSome() {
        char buf[65536];
        ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // What the peer reads until nothing more comes for a while, writing what waits as room comes.
    std::string drain() {
        std::string got;
        char buf[65536];
        for (;;) {
            sender.flush();
            pollfd p{peer.get(), POLLIN, 0};
            if (::poll(&p, 1, sender.waiting() ? 5000 : 100) <= 0) return got;
            ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
    }
};

TEST(Sender, WhatTheSocketDoesNotTakeWaitsAndGoesInTheOrderItWasSent) {
    Pair p;
    bool moved = false;
    Sender::Sent a = p.send(Kind::Call, "a", &moved);
    EXPECT_EQ(p.sender.gone(), a.seq) << "taken whole at once";
    EXPECT_FALSE(p.sender.waiting());

    Sender::Sent b = p.send(Kind::Call, std::string(kBig, 'b'), &moved);
    EXPECT_TRUE(p.sender.waiting());
    EXPECT_EQ(p.sender.gone(), b.seq - 1);
    // The peer makes room, and the next message goes behind what waits, not into that room.
    std::string got = p.readSome();
    Sender::Sent c = p.send(Kind::Answer, "c", &moved);
    EXPECT_FALSE(moved) << "nothing has gone since";
    EXPECT_EQ(p.sender.gone(), b.seq - 1);
    EXPECT_EQ(c.serial, b.serial + 1);

    got += p.drain();
    EXPECT_TRUE(got == "a" + std::string(kBig, 'b') + "c") << got.size() << " bytes";
    EXPECT_FALSE(p.sender.waiting());
    EXPECT_EQ(p.sender.gone(), c.seq);
}

// A call whose deadline passed is taken back unless some of it has gone: then it is finished, so
// that the stream stays whole.
TEST(Sender, ACallTakenBackNeverGoesUnlessItHasBegun) {
    Pair p;
    bool moved = false;
    Sender::Sent begun = p.send(Kind::Call, std::string(kBig, 'b'), &moved);
    Sender::Sent waiting = p.send(Kind::Call, "w", &moved);
    Sender::Sent after = p.send(Kind::Answer, "x", &moved);
    EXPECT_FALSE(p.sender.withdraw(begun.seq));
    p.sender.withdraw(waiting.seq);
    std::string got = p.drain();
    EXPECT_TRUE(got == std::string(kBig, 'b') + "x") << got.size() << " bytes";
    EXPECT_EQ(p.sender.gone(), after.seq);
}

TEST(Sender, AMessageRefusedBeforeItsBytesSendsNothing) {
    Pair p;
    bool moved = false;
    EXPECT_THROW(p.sender.send(
                     Kind::Call, [](uint32_t) { return std::string_view("never"); },
                     [](uint32_t) { throw dbus::Error("refused"); }, &moved),
                 dbus::Error);
    EXPECT_FALSE(p.sender.waiting());
    p.send(Kind::Call, "next", &moved);
    EXPECT_EQ(p.drain(), "next");
}

}  // namespace

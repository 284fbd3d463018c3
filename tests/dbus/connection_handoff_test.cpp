// The hand-off of the socket between the program's threads and the connection's reader thread
// (the design is at the head of dbus/socket_handoff.cpp), as the connection drives it against a
// daemon, one transition at a time (socket_handoff_test.cpp has it alone): each test waits
// until the connection is in the state it needs, so what it checks does not depend on timing.
// A player stopped with SIGSTOP keeps a call waiting for as long as a test needs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dbus/bus_daemon.h"
#include "dbus/connection.h"
#include "dbus/error.h"
#include "dbus/object.h"
#include "harness/fixture.h"
#include "harness/private_bus.h"
#include "harness/process.h"
#include "object_calls.h"
#include "on_a_bus.h"

namespace {

using dbus::Connection;
using harness::FixturePlayer;
using harness::PrivateBus;
using Holder = Connection::Holder;
using namespace std::chrono_literals;

class ConnectionHandoff : public OnABus {};

const char* kBus = "org.freedesktop.DBus";
const char* kBusPath = "/org/freedesktop/DBus";

// Waits (bounded) until the connection's socket state satisfies `pred`.
template <class Pred>
bool waitForState(const Connection& conn, Pred pred, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(conn.socketState())) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred(conn.socketState());
}
bool heldBy(const Connection& conn, Holder holder) {
    return waitForState(conn, [&](Connection::SocketState s) { return s.holder == holder; });
}

std::string busId(Connection& conn) {
    dbus::Message reply = conn.call(kBus, kBusPath, "org.freedesktop.DBus.GetId", 0);
    dbus::BodyReader id = reply.reader();
    return id.peekSignature() == "s" ? std::string(id.readString()) : "";
}

// A queue of the connection's that gets the player's properties signals.
std::shared_ptr<dbus::SignalQueue> propertiesQueue(const std::shared_ptr<Connection>& conn) {
    auto queue = conn->registerSignalQueue();
    dbus::MatchRule rule;
    rule.interface = "org.freedesktop.DBus.Properties";
    dbus::BusDaemon(conn).AddMatch(*conn->subscribe(rule));
    return queue;
}

// A Get on a player that is stopped: it waits until the player goes on, or the end.
std::future<std::string> getFrom(std::shared_ptr<Connection> conn, const std::string& name) {
    return std::async(std::launch::async, [conn, name] {
        try {
            wiretest::getProperty(dbus::BusObject(conn, name, "/org/mpris/MediaPlayer2"),
                                  "org.mpris.MediaPlayer2.Player.PlaybackStatus");
            return std::string("answered");
        } catch (const dbus::Error& e) {
            return std::string(e.what());
        }
    });
}

// Stops a player for the life of the guard, so calls to it wait.
class Stopped {
  public:
    explicit Stopped(FixturePlayer& player) : pid_(player.process().pid()) {
        ::kill(pid_, SIGSTOP);
    }
    ~Stopped() { resume(); }
    void resume() {
        if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
    }

  private:
    pid_t pid_;
};

TEST_F(ConnectionHandoff, ACallerWhileAnotherHoldsIsAnsweredThroughTheHolder) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.slow");
    const std::string id = busId(*conn);
    Stopped stopped(player);
    auto held = getFrom(conn, player.busName());
    ASSERT_TRUE(heldBy(*conn, Holder::Consumer));

    // The second caller never gets the socket: its reply is read by the first, which still
    // waits.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(busId(*conn), id);
    EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(conn->socketState().holder, Holder::Consumer);

    stopped.resume();
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(held.get(), "answered");
    // Nobody calls any more: the reader thread takes the socket over.
    EXPECT_TRUE(heldBy(*conn, Holder::Reader));
}

TEST_F(ConnectionHandoff, TwoThreadsCallingAtOnceEachGetTheirOwnReplies) {
    const std::string id = busId(*conn);
    std::atomic<bool> go{false};
    auto caller = [&](bool listNames) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            if (listNames) {
                auto reply = conn->call(kBus, kBusPath, "org.freedesktop.DBus.ListNames", 0);
                if (reply.signature != "as") return false;
            } else if (busId(*conn) != id) {
                return false;
            }
        }
        return true;
    };
    auto a = std::async(std::launch::async, caller, true);
    auto b = std::async(std::launch::async, caller, false);
    go = true;
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(conn->socketState().wanting, 0);
}

TEST_F(ConnectionHandoff, ACallerTakesTheSocketBackFromTheReaderThread) {
    const std::string id = busId(*conn);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(heldBy(*conn, Holder::Reader)) << "round " << round;
        ASSERT_EQ(busId(*conn), id) << "round " << round;
    }
    // While a call waits, the reader thread has handed the socket to the caller.
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.slow");
    ASSERT_TRUE(heldBy(*conn, Holder::Reader));
    Stopped stopped(player);
    auto held = getFrom(conn, player.busName());
    EXPECT_TRUE(heldBy(*conn, Holder::Consumer));
    stopped.resume();
    EXPECT_EQ(held.get(), "answered");
}

TEST_F(ConnectionHandoff, TheReaderThreadQueuesSignalsWhileTheProgramIsBlockedWriting) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.storm");
    auto queue = propertiesQueue(conn);

    // The program: takes a signal (the socket is kept), and away from the connection writes to a
    // pipe nobody reads, as to a bar that is slow to read its line; then takes the rest.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    harness::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const std::string full(static_cast<size_t>(::fcntl(pipeFds[1], F_GETPIPE_SZ)), 'x');
    ASSERT_EQ(::write(writeEnd.get(), full.data(), full.size()), ssize_t(full.size()));
    std::atomic<bool> writing{false};
    constexpr int kSignals = 2000;
    auto program = std::async(std::launch::async, [&] {
        int taken = queue->take() ? 1 : 0;
        {
            Connection::Away away(*conn);
            writing = true;
            char line = '\n';
            if (::write(writeEnd.get(), &line, 1) != 1) return -1;  // blocks until the pipe drains
        }
        while (taken < kSignals && queue->take()) ++taken;
        return taken;
    });

    ASSERT_TRUE(player.emit(1));
    ASSERT_TRUE(waitForState(*conn, [&](auto) { return writing.load(); }));
    // Away, the program keeps nothing: a peer's call is answered meanwhile.
    EXPECT_TRUE(harness::dbusSend(bus, {"--print-reply", "--dest=" + conn->uniqueName(), "/",
                                        "org.freedesktop.DBus.Peer.Ping"}));
    ASSERT_TRUE(player.emit(kSignals - 1));
    // Nobody of the program reads, yet every signal reaches the queue: the reader thread has
    // the socket.
    ASSERT_TRUE(waitForState(
        *conn, [&](auto) { return queue->size() == kSignals - 1; }, 10s))
        << queue->size();
    EXPECT_EQ(conn->socketState().holder, Holder::Reader);
    EXPECT_EQ(program.wait_for(0ms), std::future_status::timeout);

    std::string drained(full.size() + 1, '\0');
    ASSERT_GT(::read(readEnd.get(), drained.data(), drained.size()), 0);
    ASSERT_EQ(program.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(program.get(), kSignals);
}

// Takes a signal on a thread of its own that reads the socket while it waits (the player is told
// to emit once the socket is held), then runs `then` on that thread, which keeps the socket.
template <class Then>
auto takeThen(const std::shared_ptr<Connection>& conn, dbus::SignalQueue& queue,
              FixturePlayer& player, Then then) {
    auto done = std::async(std::launch::async, [&queue, then] {
        EXPECT_TRUE(queue.take());
        return then();
    });
    EXPECT_TRUE(heldBy(*conn, Holder::Consumer));
    EXPECT_TRUE(player.emit(1));
    return done;
}

// A thread that takes a signal keeps the socket: the calls it makes next read on it and keep it
// again, and the reader thread is not woken, however long the thread stays; it takes over once
// the thread lets go.
TEST_F(ConnectionHandoff, ATakeKeepsTheSocketForTheCallsThatFollowUntilItLetsGo) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.kept");
    auto queue = propertiesQueue(conn);
    const std::string id = busId(*conn);
    auto states = takeThen(conn, *queue, player, [&] {
        std::vector<Holder> seen{conn->socketState().holder};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(busId(*conn), id);
            seen.push_back(conn->socketState().holder);
        }
        // Far beyond the hand-over time: nobody takes a kept socket.
        std::this_thread::sleep_for(50ms);
        seen.push_back(conn->socketState().holder);
        Connection::Away{*conn};
        return seen;
    });
    ASSERT_EQ(states.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(states.get(), std::vector<Holder>(5, Holder::Kept));
    EXPECT_TRUE(heldBy(*conn, Holder::Reader));
    // Let go, a call releases the socket as before.
    ASSERT_EQ(busId(*conn), id);
    EXPECT_NE(conn->socketState().holder, Holder::Kept);
}

TEST_F(ConnectionHandoff, AnotherThreadTakesAKeptSocket) {
    FixturePlayer player(bus, "org.mpris.MediaPlayer2.kept");
    auto queue = propertiesQueue(conn);
    const std::string id = busId(*conn);
    std::promise<void> taken;
    std::future<void> othersTurn = taken.get_future();
    auto keeper = takeThen(conn, *queue, player, [&] {
        taken.set_value();
        // Back after another thread took the socket: answered through it, keeping nothing.
        while (conn->socketState().holder != Holder::Consumer) std::this_thread::sleep_for(1ms);
        std::string got = busId(*conn);
        Connection::Away{*conn};
        return got;
    });
    othersTurn.wait();
    EXPECT_EQ(conn->socketState().holder, Holder::Kept);
    Stopped stopped(player);
    auto other = getFrom(conn, player.busName());
    ASSERT_EQ(keeper.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(keeper.get(), id);
    EXPECT_EQ(conn->socketState().holder, Holder::Consumer);
    stopped.resume();
    EXPECT_EQ(other.get(), "answered");
    EXPECT_TRUE(heldBy(*conn, Holder::Reader));
}

// The end of the connection reaches every state: the daemon killed, or close() by the user,
// while nobody, a consumer, a consumer with a second one waiting, or the reader thread holds
// the socket. Waiting calls fail with the end's text, the queue closes, later calls fail, and
// the reader thread ends (the destructor joins it).
TEST(ConnectionEnd, TheEndReachesEveryState) {
    enum class State { Reader, ConsumerCalling, TwoCallers, ConsumerTaking, Kept };
    struct Case {
        const char* name;
        State state;
        bool byUser;
    };
    const Case cases[] = {
        {"reader thread holds, daemon dies", State::Reader, false},
        {"reader thread holds, closed by user", State::Reader, true},
        {"a call holds, daemon dies", State::ConsumerCalling, false},
        {"a call holds, closed by user", State::ConsumerCalling, true},
        {"a call holds, another wants, daemon dies", State::TwoCallers, false},
        {"a call holds, another wants, closed by user", State::TwoCallers, true},
        {"a take holds, daemon dies", State::ConsumerTaking, false},
        {"a take holds, closed by user", State::ConsumerTaking, true},
        {"a take keeps it, daemon dies", State::Kept, false},
        {"a take keeps it, closed by user", State::Kept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        auto conn = Connection::open(bus.address());
        FixturePlayer player(bus, "org.mpris.MediaPlayer2.slow");
        auto queue = conn->registerSignalQueue();
        Stopped stopped(player);
        std::vector<std::future<std::string>> calls;
        std::future<bool> take;
        std::promise<void> keeperBack;
        std::shared_future<void> back = keeperBack.get_future().share();
        // A case that fails early still ends a take that waits, before its future is waited for.
        struct CloseAtExit {
            std::shared_ptr<Connection>& conn;
            ~CloseAtExit() {
                if (conn) conn->close();
            }
        } closeAtExit{conn};
        switch (c.state) {
            case State::Reader:
                ASSERT_TRUE(heldBy(*conn, Holder::Reader));
                break;
            case State::TwoCallers:
                calls.push_back(getFrom(conn, player.busName()));
                ASSERT_TRUE(heldBy(*conn, Holder::Consumer));
                calls.push_back(getFrom(conn, player.busName()));
                ASSERT_TRUE(
                    waitForState(*conn, [](Connection::SocketState s) { return s.wanting == 1; }));
                break;
            case State::ConsumerCalling:
                calls.push_back(getFrom(conn, player.busName()));
                ASSERT_TRUE(heldBy(*conn, Holder::Consumer));
                break;
            case State::ConsumerTaking:
                take = std::async(std::launch::async, [&] { return queue->take().has_value(); });
                ASSERT_TRUE(heldBy(*conn, Holder::Consumer));
                break;
            case State::Kept:
                // The take reads the signal itself; its thread is away until after the end, and
                // its next take, which reads on, finds it.
                conn->subscribe(dbus::MatchRule{});
                take = std::async(std::launch::async, [&queue, back] {
                    if (!queue->take()) return true;
                    back.wait();
                    return queue->take().has_value();
                });
                ASSERT_TRUE(heldBy(*conn, Holder::Consumer));
                ASSERT_TRUE(harness::dbusSend(bus, {"--type=signal", "--dest=" + conn->uniqueName(),
                                                    "/", "org.example.Any.Thing"}));
                ASSERT_TRUE(heldBy(*conn, Holder::Kept));
                break;
        }
        if (c.byUser) {
            conn->close();
        } else {
            bus.kill(SIGKILL);
            bus.waitExit();
        }
        keeperBack.set_value();
        // A daemon killed with our last call still unread resets the connection instead, which
        // is its end of stream all the same.
        auto endText = [&](const std::string& got) {
            return got == (c.byUser ? "dbus: connection closed by user" : "EOF");
        };
        for (auto& call : calls) {
            ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
            std::string got = call.get();
            EXPECT_TRUE(endText(got)) << got;
        }
        if (take.valid()) {
            ASSERT_EQ(take.wait_for(5s), std::future_status::ready);
            EXPECT_FALSE(take.get());
        }
        EXPECT_FALSE(queue->take());
        EXPECT_TRUE(conn->ended());
        EXPECT_THROW(busId(*conn), dbus::Error);
        stopped.resume();
        auto destroyed =
            std::async(std::launch::async, [conn = std::move(conn)]() mutable { conn.reset(); });
        EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    }
}

}  // namespace

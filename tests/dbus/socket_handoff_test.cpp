// The hand-off alone, on a socketpair with no bus: a client that counts the bytes its holder reads,
// and by which threads, stands for the connection. Each test waits until the hand-off is in the
// state it needs, so what it checks does not depend on timing; every wait is bounded.

#include "dbus/socket_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/hostile_bus.h"

namespace {

using dbus::SocketHandoff;
using Holder = SocketHandoff::Holder;
using Lock = SocketHandoff::Lock;
using namespace std::chrono_literals;

// The connection's part: what the holder reads is counted with the threads that read it, and
// whether something waits to be sent is the test's to say.
struct Client {
    explicit Client(dbus::Transport& socket) : transport(socket) {}

    std::mutex mutex;
    dbus::Transport& transport;
    int received = 0;                   // under mutex, as readers and why
    std::set<std::thread::id> readers;  // the threads that read something
    std::string why;                    // the end's reason, from a fault
    std::atomic<bool> pending{false};   // something waits to be sent
    std::atomic<int> flushes{0};
    SocketHandoff* handoff = nullptr;

    SocketHandoff::Read readNow() {
        char buf[4];
        std::optional<size_t> got = transport.receiveNow(buf, sizeof buf, nullptr);
        if (!got) return SocketHandoff::Read::Nothing;
        if (*got == 0) {
            fault("EOF");
            return SocketHandoff::Read::Some;
        }
        {
            Lock lock(mutex);
            received += static_cast<int>(*got);
            readers.insert(std::this_thread::get_id());
        }
        handoff->changed();
        return *got < sizeof buf ? SocketHandoff::Read::All : SocketHandoff::Read::Some;
    }
    void flush() {
        if (pending.exchange(false)) ++flushes;
        { Lock lock(mutex); }
        handoff->changed();
    }
    bool waiting() const { return pending; }
    void fault(const std::string& reason) {
        {
            Lock lock(mutex);
            if (!handoff->end(lock)) return;
            why = reason;
        }
        handoff->wakeAll();
    }
};

std::pair<dbus::Fd, dbus::Fd> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    return {dbus::Fd(fds[0]), dbus::Fd(fds[1])};
}

// How a wait ended: what it waited for came, and whether this thread read any of it.
struct Waited {
    bool done;
    bool readItself;
};

// A socketpair, the client on one end and the hand-off with its reader thread started; the
// test writes to the other end.
struct Pair {
    dbus::Fd peer;
    dbus::Transport transport;
    Client client{transport};
    SocketHandoff handoff{client.mutex, transport};  // last: its reader thread is joined first

    Pair() : Pair(socketPair()) {}
    explicit Pair(std::pair<dbus::Fd, dbus::Fd> ends)
        : peer(std::move(ends.second)), transport(std::move(ends.first), true) {
        client.handoff = &handoff;
        handoff.start(client);
    }
    ~Pair() { end(); }

    void send() { ASSERT_EQ(::send(peer.get(), "x", 1, MSG_NOSIGNAL), 1); }
    int received() {
        Lock lock(client.mutex);
        return client.received;
    }
    std::set<std::thread::id> readers() {
        Lock lock(client.mutex);
        return client.readers;
    }
    SocketHandoff::State state() {
        Lock lock(client.mutex);
        return handoff.state(lock);
    }
    bool heldBy(Holder holder) {
        return harness::eventually([&] { return state().holder == holder; });
    }
    // As the connection's close(): the end, and a holder asleep on the socket woken by its end.
    void end() {
        client.fault("closed");
        transport.shutdown();
    }

    // Reads on this thread until `bytes` have been read in all, or the end; bounded, so that a
    // fault fails the test instead of hanging it.
    Waited wait(int bytes, bool keep = false, std::chrono::milliseconds limit = 10s) {
        Lock lock(client.mutex);
        handoff.readUntil(
            lock, client, [&] { return client.received >= bytes; },
            SocketHandoff::Clock::now() + limit, keep);
        return Waited{client.received >= bytes,
                      client.readers.count(std::this_thread::get_id()) > 0};
    }
    std::future<Waited> waitOnAThread(int bytes, std::chrono::milliseconds limit = 10s) {
        return std::async(std::launch::async, [=, this] { return wait(bytes, false, limit); });
    }
    // Lets a consumer read once and let go, so that the reader thread takes over.
    bool handToTheReaderThread() {
        int before = received();
        send();
        return wait(before + 1).done && heldBy(Holder::Reader);
    }
};

TEST(SocketHandoff, AConsumerReadsOnItsOwnThreadAndTheReaderThreadTakesOverOnceItLetsGo) {
    auto p = std::make_unique<Pair>();
    // Nobody has let go yet: the reader thread waits for a release to arm its timer.
    EXPECT_EQ(p->state().holder, Holder::None);
    p->send();
    Waited first = p->wait(1);
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(first.readItself);

    ASSERT_TRUE(p->heldBy(Holder::Reader));
    p->send();
    ASSERT_TRUE(harness::eventually([&] { return p->received() == 2; }));
    EXPECT_EQ(p->readers().size(), 2u) << "read by the reader thread";
    EXPECT_EQ(p->state().wanting, 0);
}

TEST(SocketHandoff, AConsumerTakesTheSocketBackFromTheReaderThread) {
    auto p = std::make_unique<Pair>();
    ASSERT_TRUE(p->handToTheReaderThread());
    auto consumer = p->waitOnAThread(2);
    ASSERT_TRUE(p->heldBy(Holder::Consumer));
    p->send();
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
    Waited waited = consumer.get();
    EXPECT_TRUE(waited.done);
    EXPECT_TRUE(waited.readItself) << "read by the reader thread";
    EXPECT_TRUE(p->heldBy(Holder::Reader));
}

// A kept socket is read by nobody, the reader thread included, however long it is kept; the
// keeper's next wait reads on and keeps it again, and an Away lets go.
TEST(SocketHandoff, AKeptSocketIsReadByNobodyUntilItsKeeperReadsOnOrGoesAway) {
    auto p = std::make_unique<Pair>();
    // A wait let go just before, so that the hand-over timer is most likely set when the socket
    // is kept: it fires while the socket is kept, and must find the keeper.
    p->send();
    ASSERT_TRUE(p->wait(1).done);
    p->send();
    ASSERT_TRUE(p->wait(2, true).done);
    EXPECT_EQ(p->state().holder, Holder::Kept);
    auto keeps = [&] {
        Lock lock(p->client.mutex);
        return p->handoff.keepsIt(lock);
    };
    EXPECT_TRUE(keeps());
    EXPECT_FALSE(std::async(std::launch::async, keeps).get()) << "another thread";

    p->send();
    std::this_thread::sleep_for(50ms);  // ten times the hand-over time
    EXPECT_EQ(p->received(), 2);
    EXPECT_EQ(p->state().holder, Holder::Kept);
    ASSERT_TRUE(p->wait(3, true).done);
    EXPECT_EQ(p->state().holder, Holder::Kept);

    p->send();
    { SocketHandoff::Away away(p->handoff); }
    ASSERT_TRUE(harness::eventually([&] { return p->received() == 4; }));
    EXPECT_EQ(p->state().holder, Holder::Reader);
    EXPECT_EQ(p->readers().size(), 2u);
}

// A second consumer waits while the first holds: what it waits for is read by the holder.
TEST(SocketHandoff, AConsumerWhileAnotherHoldsIsServedThroughTheHolder) {
    auto p = std::make_unique<Pair>();
    auto holder = p->waitOnAThread(2);
    ASSERT_TRUE(p->heldBy(Holder::Consumer));
    auto second = p->waitOnAThread(1);
    ASSERT_TRUE(harness::eventually([&] { return p->state().wanting == 1; }));
    p->send();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    Waited served = second.get();
    EXPECT_TRUE(served.done);
    EXPECT_FALSE(served.readItself);
    EXPECT_EQ(p->state().holder, Holder::Consumer);
    EXPECT_EQ(p->state().wanting, 0);
    p->send();
    ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
    Waited held = holder.get();
    EXPECT_TRUE(held.done);
    EXPECT_TRUE(held.readItself);
}

// A consumer asleep on the socket polls for input alone; when another thread's bytes wait, it is
// woken to poll for room too, and writes them.
TEST(SocketHandoff, AHolderAsleepIsWokenToWriteWhatAnotherThreadLeftWaiting) {
    auto p = std::make_unique<Pair>();
    auto holder = p->waitOnAThread(1);
    ASSERT_TRUE(p->heldBy(Holder::Consumer));
    p->client.pending = true;
    bool flushed;
    {
        Lock lock(p->client.mutex);
        p->handoff.readUntil(
            lock, p->client, [&] { return p->client.flushes > 0; },
            SocketHandoff::Clock::now() + 10s, false);
        flushed = p->client.flushes > 0;
    }
    EXPECT_TRUE(flushed);
    p->send();
    ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(holder.get().done);
}

// A deadline ends a wait whether the consumer waits for the holder, which holds on, or holds the
// socket itself, which it then lets go as after any wait.
TEST(SocketHandoff, ADeadlineEndsTheWaitOfWhoeverWantsOrHolds) {
    auto p = std::make_unique<Pair>();
    auto holder = p->waitOnAThread(1);
    ASSERT_TRUE(p->heldBy(Holder::Consumer));
    EXPECT_FALSE(p->wait(1, false, 100ms).done) << "waiting for the holder";
    EXPECT_EQ(holder.wait_for(0ms), std::future_status::timeout) << "the holder waits on";
    p->send();
    ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(holder.get().done);

    EXPECT_FALSE(p->wait(2, false, 100ms).done) << "holding";
    EXPECT_TRUE(p->heldBy(Holder::Reader));
    EXPECT_EQ(p->state().wanting, 0);
}

// Whoever sleeps in poll on the socket, a consumer or the reader thread, reports the watched fd's
// hang-up once, on its own thread, and sleeps on: polled again, the fd would wake it for ever.
TEST(SocketHandoff, AWatchedHangUpIsReportedOnceByWhoeverSleepsOnTheSocket) {
    for (Holder sleeper : {Holder::Consumer, Holder::Reader}) {
        SCOPED_TRACE(sleeper == Holder::Consumer ? "a consumer sleeps"
                                                 : "the reader thread sleeps");
        auto p = std::make_unique<Pair>();
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        dbus::Fd readEnd(ends[0]), writeEnd(ends[1]);
        std::atomic<int> reports{0};
        std::promise<std::thread::id> reported;
        p->handoff.watchHangUp(writeEnd.get(), [&] {
            if (reports++ == 0) reported.set_value(std::this_thread::get_id());
        });
        std::promise<std::thread::id> consumer;
        std::future<Waited> waited;
        if (sleeper == Holder::Reader) {
            ASSERT_TRUE(p->handToTheReaderThread());
        } else {
            waited = std::async(std::launch::async, [&] {
                consumer.set_value(std::this_thread::get_id());
                return p->wait(1);
            });
            ASSERT_TRUE(p->heldBy(Holder::Consumer));
        }
        readEnd = dbus::Fd();  // the write end now reports an error
        auto where = reported.get_future();
        ASSERT_EQ(where.wait_for(5s), std::future_status::ready) << "no report";
        std::thread::id reporter = where.get();
        EXPECT_NE(reporter, std::this_thread::get_id());
        if (sleeper == Holder::Consumer) {
            EXPECT_EQ(reporter, consumer.get_future().get());
        }
        EXPECT_TRUE(p->heldBy(sleeper));
        int before = p->received();
        p->send();
        if (sleeper == Holder::Consumer) {
            ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(waited.get().done);
        } else {
            EXPECT_TRUE(harness::eventually([&] { return p->received() == before + 1; }));
        }
        EXPECT_EQ(reports, 1);
    }
}

// The end reaches every state: waits return, the reader thread ends (the destructor joins it),
// and a wait after it returns at once.
TEST(SocketHandoff, TheEndReachesEveryState) {
    enum class State { None, Reader, Consumer, TwoConsumers, Kept };
    const std::pair<const char*, State> cases[] = {
        {"nobody holds", State::None},
        {"the reader thread holds", State::Reader},
        {"a consumer holds", State::Consumer},
        {"a consumer holds, another wants", State::TwoConsumers},
        {"a consumer keeps it", State::Kept},
    };
    for (const auto& [name, state] : cases) {
        SCOPED_TRACE(name);
        auto p = std::make_unique<Pair>();
        std::vector<std::future<Waited>> waits;
        switch (state) {
            case State::None:
                break;
            case State::Reader:
                ASSERT_TRUE(p->handToTheReaderThread());
                break;
            case State::TwoConsumers:
                waits.push_back(p->waitOnAThread(1));
                ASSERT_TRUE(p->heldBy(Holder::Consumer));
                waits.push_back(p->waitOnAThread(1));
                ASSERT_TRUE(harness::eventually([&] { return p->state().wanting == 1; }));
                break;
            case State::Consumer:
                waits.push_back(p->waitOnAThread(1));
                ASSERT_TRUE(p->heldBy(Holder::Consumer));
                break;
            case State::Kept:
                p->send();
                ASSERT_TRUE(p->wait(1, true).done);
                ASSERT_EQ(p->state().holder, Holder::Kept);
                break;
        }
        p->end();
        for (auto& wait : waits) {
            ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
            EXPECT_FALSE(wait.get().done);
        }
        EXPECT_FALSE(p->wait(100, false, 5s).done);
        EXPECT_NE(p->state().holder, Holder::Consumer);
        EXPECT_EQ(p->state().wanting, 0);
        auto destroyed =
            std::async(std::launch::async, [p = std::move(p)]() mutable { p.reset(); });
        EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    }
}

}  // namespace

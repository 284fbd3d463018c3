// The connection against peers that write exactly the bytes and fds a case needs: the fake bus
// (tests/fixtures/fake_bus_server.py) for how reads split messages and their fds, and a real
// daemon where the connection's own threads are driven into a corner.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dbus/bus_daemon.h"
#include "dbus/connection.h"
#include "dbus/error.h"
#include "harness/hostile_bus.h"
#include "harness/private_bus.h"

namespace {

using dbus::Connection;
using harness::FakeBus;
using Holder = Connection::Holder;
using harness::PrivateBus;
using namespace std::chrono_literals;

const char* kBus = "org.freedesktop.DBus";
const char* kBusPath = "/org/freedesktop/DBus";

// A queue that gets every signal: a rule that matches them all.
std::shared_ptr<dbus::SignalQueue> queueOfAll(Connection& conn) {
    auto queue = conn.registerSignalQueue();
    conn.subscribe(dbus::MatchRule{});
    return queue;
}

// A call's outcome, "ok" or its error, or "no answer" when it did not come in time; the
// connection is closed then, so that the call ends.
std::string callOutcome(const std::shared_ptr<Connection>& conn, const char* method,
                        std::chrono::milliseconds limit = 10s,
                        const std::vector<dbus::Value>& args = {}) {
    auto result = std::async(std::launch::async, [&] {
        try {
            conn->call(kBus, kBusPath, method, 0, args);
            return std::string("ok");
        } catch (const dbus::Error& e) {
            return std::string(e.what());
        }
    });
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    conn->close();
    result.wait();
    return "no answer";
}

// What a take from a queue gives: "signal", "none" once it is closed and empty, or its error.
std::string takeOutcome(dbus::SignalQueue& queue) {
    try {
        return queue.take() ? "signal" : "none";
    } catch (const dbus::Error& e) {
        return e.what();
    }
}

// How many signals the queue gives until it closes.
int drain(dbus::SignalQueue& queue) {
    int got = 0;
    while (queue.take()) ++got;
    return got;
}

TEST(ConnectionWire, EachMessageTakesItsOwnFdsWhereverAReadEnds) {
    // A read holds a message without fds and the next one, whole or its start, with its fd.
    for (const char* injection : {"fd_with_next_whole", "fd_with_next_start"}) {
        SCOPED_TRACE(injection);
        FakeBus bus;
        auto conn = Connection::open(bus.address());
        ASSERT_TRUE(conn->unixFdEnabled());
        auto queue = queueOfAll(*conn);
        // The fds the bus passes are /dev/null; those alone are counted: a thread that ends (the
        // ended connection's reader) may hold fds of its own for a moment, as the address
        // sanitizer's checks open a pipe there.
        const int fds = harness::openFdCount(::getpid(), "/dev/null");
        ASSERT_TRUE(bus.command(std::string("inject ") + injection)) << bus.log();
        ASSERT_TRUE(bus.command("signal"));
        ASSERT_TRUE(bus.command("close"));
        // An fd given to the wrong message fails the checks of both: two would be skipped.
        EXPECT_EQ(drain(*queue), 3);
        // The fd came and went with its signal.
        EXPECT_EQ(harness::openFdCount(::getpid(), "/dev/null"), fds);
    }
}

TEST(ConnectionWire, ABurstOfPingsIsAnsweredInFullByABusThatReadsSlowly) {
    // The answers wait in the queue while the socket is full, rather than being dropped.
    FakeBus bus;
    auto conn = Connection::open(bus.address());
    ASSERT_TRUE(bus.command("slow 2048"));
    ASSERT_TRUE(bus.command("pings 1000"));
    std::string answers;
    EXPECT_TRUE(
        harness::eventually([&] { return (answers = bus.ask("answers")) == "answers 1000"; }, 20s))
        << answers;
}

TEST(ConnectionWire, AMessagePartlySentWhenItsCallsDeadlinePassesLeavesTheStreamWhole) {
    // Calls far larger than the bus reads in their time: at its deadline each has gone in part,
    // or not at all. A part must be finished, and one not begun must never go, or the bus reads
    // the next message from the middle of this one.
    FakeBus bus;
    auto conn = Connection::open(bus.address(), 300ms);
    ASSERT_TRUE(bus.command("slow 40960"));
    const std::vector<dbus::Value> big{dbus::Value::string(std::string(4 << 20, 'x'))};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(callOutcome(conn, "org.example.Big.Call", 10s, big),
                  "dbus: no reply within 300 ms from org.freedesktop.DBus (org.example.Big.Call)");
    }
    ASSERT_TRUE(bus.command("slow 0"));
    // Once what is left has gone, a call is answered: the stream is whole. Each try has its 300
    // ms; a stream in pieces ends the bus's reading for good.
    std::string outcome;
    EXPECT_TRUE(harness::eventually(
        [&] { return (outcome = callOutcome(conn, "org.freedesktop.DBus.ListNames")) == "ok"; },
        20s))
        << outcome << "\n"
        << bus.log();
}

TEST(ConnectionWire, ACallFailsAtItsDeadlineWhileAPeerFloodsTheSocket) {
    // Signals that no rule stands for, as fast as they are read: the socket is never found empty.
    FakeBus bus(R"({"rules": {"ListNames#1": "hold"}})");
    auto conn = Connection::open(bus.address(), 300ms);
    ASSERT_TRUE(bus.command("noise"));
    EXPECT_EQ(callOutcome(conn, "org.freedesktop.DBus.ListNames"),
              "dbus: no reply within 300 ms from org.freedesktop.DBus "
              "(org.freedesktop.DBus.ListNames)");
    EXPECT_TRUE(bus.command("quiet"));
}

TEST(ConnectionWire, AReplyReadWithTheStartOfAMessageWithAnFdCompletesItsCall) {
    FakeBus bus(R"({"rules": {"ListNames#1": "then_fd_signal"}})");
    auto conn = Connection::open(bus.address());
    auto queue = queueOfAll(*conn);
    EXPECT_EQ(callOutcome(conn, "org.freedesktop.DBus.ListNames"), "ok") << bus.log();
    ASSERT_TRUE(bus.command("close"));
    EXPECT_EQ(drain(*queue), 1);
}

TEST(ConnectionWire, SignalsAreKeptByTheirRuleAndTheDaemonsNameChangeByItsNames) {
    FakeBus bus;
    auto conn = Connection::open(bus.address());
    auto queue = conn->registerSignalQueue();
    auto owners = conn->subscribe(dbus::BusDaemon::AnyNameOwnerChangedRule());
    dbus::MatchRule mpris;
    mpris.path = "/org/mpris/MediaPlayer2";
    auto properties = conn->subscribe(mpris);
    ASSERT_TRUE(bus.command("inject peer_signal_1mib"));
    ASSERT_TRUE(bus.command("inject call_unknown_method"));  // no signal: not queued
    ASSERT_TRUE(bus.command("inject name_owner_changed"));
    ASSERT_TRUE(bus.command("close"));
    auto big = queue->take();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->rule(), properties);
    EXPECT_FALSE(big->ownerChange());
    auto daemons = queue->take();
    ASSERT_TRUE(daemons);
    EXPECT_EQ(daemons->rule(), owners);
    ASSERT_TRUE(daemons->ownerChange());
    EXPECT_EQ(daemons->ownerChange()->name, "org.mpris.MediaPlayer2.new");
    EXPECT_EQ(daemons->ownerChange()->oldOwner, "");
    EXPECT_EQ(daemons->ownerChange()->newOwner, ":1.9");
    EXPECT_FALSE(queue->take());
}

bool heldBy(const Connection& conn, Holder holder) {
    return harness::eventually([&] { return conn.socketState().holder == holder; });
}

// A take on another thread; `id` is that thread's.
std::future<bool> takeOnAThread(std::shared_ptr<dbus::SignalQueue> queue, std::thread::id* id) {
    std::promise<std::thread::id> started;
    auto thread = started.get_future();
    auto take = std::async(std::launch::async, [queue, started = std::move(started)]() mutable {
        started.set_value(std::this_thread::get_id());
        return queue->take().has_value();
    });
    *id = thread.get();
    return take;
}

TEST(ConnectionWire, AWatchedFdThatHangsUpIsReportedOnceByTheThreadAsleepOnTheSocket) {
    for (Holder sleeper : {Holder::Consumer, Holder::Reader}) {
        SCOPED_TRACE(sleeper == Holder::Consumer ? "a take waits" : "the reader thread reads");
        FakeBus bus;
        auto conn = Connection::open(bus.address());
        auto queue = queueOfAll(*conn);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        dbus::Fd readEnd(ends[0]), writeEnd(ends[1]);
        std::atomic<int> reports{0};
        std::promise<std::thread::id> reported;
        conn->watchHangUp(writeEnd.get(), [&] {
            conn->socketState();  // takes the connection's lock: held already, it would hang
            if (reports++ == 0) reported.set_value(std::this_thread::get_id());
        });
        std::thread::id taker;
        std::future<bool> take;
        if (sleeper == Holder::Consumer) take = takeOnAThread(queue, &taker);
        ASSERT_TRUE(heldBy(*conn, sleeper));

        readEnd = dbus::Fd();  // the write end now reports an error
        auto where = reported.get_future();
        ASSERT_EQ(where.wait_for(5s), std::future_status::ready) << "no report";
        if (sleeper == Holder::Consumer) {
            EXPECT_EQ(where.get(), taker);
        } else {
            EXPECT_NE(where.get(), std::this_thread::get_id());
        }
        // Polled again, the fd would report at once for ever: the sleeper would spin, and the
        // callback be called again.
        EXPECT_TRUE(heldBy(*conn, sleeper));
        ASSERT_TRUE(bus.command("signal"));
        if (sleeper == Holder::Consumer) {
            ASSERT_EQ(take.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(take.get());
        } else {
            EXPECT_TRUE(queue->take());
        }
        EXPECT_EQ(reports, 1);
    }
}

TEST(ConnectionWire, ACallWithoutAReplyFailsAtItsTimeoutWhoeverHoldsTheSocket) {
    for (bool takeHolds : {false, true}) {
        SCOPED_TRACE(takeHolds ? "a take holds the socket" : "the call holds the socket");
        FakeBus bus(R"({"rules": {"ListNames#1": "hold"}})");
        auto conn = Connection::open(bus.address(), 300ms);
        auto queue = queueOfAll(*conn);
        std::thread::id taker;
        std::future<bool> take;
        if (takeHolds) {
            take = takeOnAThread(queue, &taker);
            ASSERT_TRUE(heldBy(*conn, Holder::Consumer));
        }
        EXPECT_EQ(callOutcome(conn, "org.freedesktop.DBus.ListNames"),
                  "dbus: no reply within 300 ms from org.freedesktop.DBus "
                  "(org.freedesktop.DBus.ListNames)");
        // The connection goes on: the next call is answered, the late reply is dropped, and
        // the take still gets its signal.
        EXPECT_EQ(callOutcome(conn, "org.freedesktop.DBus.ListNames"), "ok");
        ASSERT_TRUE(bus.command("release"));
        ASSERT_TRUE(bus.command("signal"));
        if (takeHolds) {
            ASSERT_EQ(take.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(take.get());
        } else {
            EXPECT_TRUE(queue->take());
        }
    }
}

TEST(ConnectionWire, AServerThatNeverAnswersTheAuthenticationFailsItAtTheTimeout) {
    FakeBus bus(R"({"auth": {"AUTH EXTERNAL": "silent"}})");
    auto opened = std::async(std::launch::async, [&] {
        try {
            Connection::open(bus.address(), 300ms);
            return std::string("opened");
        } catch (const dbus::Error& e) {
            return std::string(e.what());
        }
    });
    if (opened.wait_for(10s) != std::future_status::ready) {
        bus.process().kill(SIGKILL);  // ends the wait, so that the test does not hang
        FAIL() << "still waiting for the server";
    }
    EXPECT_EQ(opened.get(), "dbus: no answer to the authentication within 300 ms");
}

TEST(ConnectionWire, ASecondQueueIsRefusedAndTheFirstGoesOn) {
    FakeBus bus;
    auto conn = Connection::open(bus.address());
    auto queue = queueOfAll(*conn);
    EXPECT_THROW(conn->registerSignalQueue(), dbus::Error);
    ASSERT_TRUE(bus.command("signal"));
    ASSERT_TRUE(bus.command("close"));
    EXPECT_EQ(drain(*queue), 1);
}

TEST(ConnectionWire, TakingFromAQueueNobodyClosesEndsWithTheConnection) {
    FakeBus bus;
    auto conn = Connection::open(bus.address());
    // Attached by hand, so the end does not close it: the take must still return.
    auto queue = std::make_shared<dbus::SignalQueue>();
    queue->attach(conn);
    conn->close();
    auto taken = std::make_shared<std::promise<bool>>();
    auto result = taken->get_future();
    // Detached: a take that never returns must not hang the test as well.
    std::thread([conn, queue, taken] { taken->set_value(queue->take().has_value()); }).detach();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "take() did not return";
    EXPECT_FALSE(result.get());
}

TEST(ConnectionWire, APollThatFailsOnTheReaderThreadEndsTheConnection) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open fds, which the lowered limit takes from the whole process
    // while the reader thread leaves.
    GTEST_SKIP() << "an address sanitizer build";
#endif
    PrivateBus bus;
    auto conn = Connection::open(bus.address());
    auto queue = conn->registerSignalQueue();
    auto other = Connection::open(bus.address());
    conn->call(kBus, kBusPath, "org.freedesktop.DBus.GetId", 0);
    ASSERT_TRUE(heldBy(*conn, Holder::Reader));
    // poll() of more fds than the fd limit fails: the reader thread's next one does.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
    // A call from a peer wakes the reader thread; it reads it and polls again.
    other->call(conn->uniqueName(), "/", "org.example.Any.Thing", dbus::flags::kNoReplyExpected);
    bool ended = harness::eventually([&] { return conn->ended(); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(ended);
    // Nobody holds the socket any more, and calls fail at once.
    EXPECT_EQ(conn->socketState().holder, Holder::None);
    EXPECT_EQ(callOutcome(conn, "org.freedesktop.DBus.GetId", 5s),
              "dbus: connection closed by user");
    // Our end, not the bus's: the take says why.
    EXPECT_EQ(takeOutcome(*queue), "poll: Invalid argument");
}

// What a take gives once the connection has ended tells the bus's end (the stream closed, between
// messages or inside one) from one of ours (bytes we cannot frame): nothing, or our reason.
TEST(ConnectionWire, TheTakeAtTheEndTellsTheBussEndFromOurs) {
    const std::pair<const char*, const char*> cases[] = {
        {"close", "none"},
        {"inject cut_short_then_close", "none"},
        {"inject garbage", "D-Bus message with an unknown byte order"},
        {"inject length_over_128mib", "D-Bus message longer than 128 MiB"},
    };
    for (const auto& [command, outcome] : cases) {
        SCOPED_TRACE(command);
        FakeBus bus;
        auto conn = Connection::open(bus.address());
        auto queue = queueOfAll(*conn);
        ASSERT_TRUE(bus.command("signal"));
        ASSERT_TRUE(bus.command(command)) << bus.log();
        ASSERT_TRUE(queue->take());
        EXPECT_EQ(takeOutcome(*queue), outcome);
        EXPECT_EQ(takeOutcome(*queue), outcome) << "asked again";
        EXPECT_TRUE(conn->ended());
    }
}

// The daemon hangs up while this thread keeps the socket, so that nobody has read its end yet:
// the next call finds the socket refusing its bytes, and that is the bus's end too.
TEST(ConnectionWire, ACallThatFindsTheDaemonGoneEndsTheConnectionAsTheBussEnd) {
    FakeBus bus;
    auto conn = Connection::open(bus.address());
    auto queue = queueOfAll(*conn);
    ASSERT_TRUE(bus.command("signal"));
    ASSERT_TRUE(queue->take());
    ASSERT_EQ(conn->socketState().holder, Holder::Kept);
    ASSERT_TRUE(bus.command("close"));
    EXPECT_NE(callOutcome(conn, "org.freedesktop.DBus.GetId"), "ok");
    EXPECT_TRUE(conn->ended());
    EXPECT_EQ(takeOutcome(*queue), "none");
}

}  // namespace

#include "dbus/signal_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

dbus::Signal numbered(int n) {
    return dbus::Signal(":1.7",
                        dbus::SignalRoutes().get("/org/example", "org.example.Iface", "Changed"),
                        "i", 'l', std::to_string(n));
}

TEST(SignalQueue, SignalKeepsEachOfItsParts) {
    dbus::Signal s(":1.7", dbus::SignalRoutes().get("/p", "org.example.Iface", "Changed"),
                   "sa{sv}as", 'B', "body");
    EXPECT_EQ(s.sender(), ":1.7");
    EXPECT_EQ(s.path(), "/p");
    EXPECT_EQ(s.name(), "org.example.Iface.Changed");
    EXPECT_EQ(s.signature(), "sa{sv}as");
    EXPECT_EQ(s.body(), "body");
    EXPECT_EQ(s.byteOrder(), 'B');
    dbus::SignalRoutes routes;
    auto route = routes.get("/p", "org.example.Iface", "Changed");
    EXPECT_EQ(routes.get("/p", "org.example.Iface", "Changed"), route);  // shared
    EXPECT_NE(routes.get("/p", "org.example.Iface", "Changes"), route);
    EXPECT_EQ(routes.get("/p", "org.example.Iface", "Changes")->name, "org.example.Iface.Changes");
    EXPECT_NE(routes.get("/q", "org.example.Iface", "Changes")->path, "/p");
    EXPECT_EQ(routes.get("/p", "org.example", "Iface.Changes")->name, "org.example.Iface.Changes");
    dbus::Signal empty("", dbus::SignalRoutes().get("/p", "i", "m"), "", 'l', "");
    EXPECT_EQ(empty.sender(), "");
    EXPECT_EQ(empty.name(), "i.m");
    EXPECT_EQ(empty.body(), "");
}

TEST(SignalQueue, KeepsArrivalOrderAcrossTheBacklog) {
    dbus::SignalQueue queue(3);
    for (int i = 0; i < 8; ++i) queue.push(numbered(i));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.backlog(), 5u);
    for (int i = 0; i < 8; ++i) {
        auto s = queue.take();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->body(), std::to_string(i));
        EXPECT_LE(queue.size(), 3u);
    }
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.backlog(), 0u);
}

TEST(SignalQueue, QueuedSignalsOutliveTheCloseThenItReportsClosed) {
    dbus::SignalQueue queue(10);
    for (int i = 0; i < 12; ++i) queue.push(numbered(i));
    queue.close();
    queue.push(numbered(99));  // after the end nothing more goes in
    for (int i = 0; i < 12; ++i) {
        auto s = queue.take();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->body(), std::to_string(i));
    }
    EXPECT_FALSE(queue.take());
    EXPECT_FALSE(queue.take());
}

TEST(SignalQueue, CloseWakesAWaitingConsumer) {
    dbus::SignalQueue queue(10);
    std::optional<dbus::Signal> got = numbered(0);
    std::thread consumer([&] { got = queue.take(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
    consumer.join();
    EXPECT_FALSE(got);
}

// The producer stands for the connection's reader: it must get through a storm far larger than
// the room in the queue without ever waiting for the consumer, and nothing may be lost.
TEST(SignalQueue, StormFromAnotherThreadLosesNothingAndNeverWaits) {
    constexpr int kSignals = 100000;
    auto queue = std::make_shared<dbus::SignalQueue>(10);
    // Take nothing until the producer is through: it can only finish if push never waits. A
    // push that waited would keep it forever, so it runs detached, holding the queue itself.
    std::promise<void> pushed;
    std::future<void> through = pushed.get_future();
    std::thread([queue, pushed = std::move(pushed)]() mutable {
        for (int i = 0; i < kSignals; ++i) queue->push(numbered(i));
        pushed.set_value();
    }).detach();
    ASSERT_EQ(through.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "push waited for the consumer";
    std::thread closer([&] { queue->close(); });
    for (int i = 0; i < kSignals; ++i) {
        auto s = queue->take();
        ASSERT_TRUE(s) << "lost at " << i;
        ASSERT_EQ(s->body(), std::to_string(i));
    }
    closer.join();
    EXPECT_FALSE(queue->take());
}

TEST(SignalQueue, ConcurrentProducerAndConsumerSeeEverySignalInOrder) {
    constexpr int kSignals = 20000;
    dbus::SignalQueue queue(10);
    std::thread producer([&] {
        for (int i = 0; i < kSignals; ++i) queue.push(numbered(i));
        queue.close();
    });
    int next = 0;
    while (auto s = queue.take()) {
        ASSERT_EQ(s->body(), std::to_string(next));
        ++next;
    }
    producer.join();
    EXPECT_EQ(next, kSignals);
}

}  // namespace

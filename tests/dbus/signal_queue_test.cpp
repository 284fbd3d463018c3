#include "dbus/signal_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dbus::MatchRule;
using dbus::Signal;

std::shared_ptr<const MatchRule> rule(const char* member) {
    MatchRule r;
    r.member = member;
    return std::make_shared<const MatchRule>(r);
}

// A signal that tells of a name's change: each is news of its own, so none merge.
Signal numbered(int n) {
    static const auto owners = rule("NameOwnerChanged");
    return Signal(owners, dbus::NameOwnerChange{std::to_string(n), ":1.1", ""});
}

// What a taken signal is, for comparing sequences: its rule's member, or its name's number.
std::string label(const std::optional<Signal>& s) {
    if (!s) return "(none)";
    if (s->ownerChange()) return s->ownerChange()->name;
    return s->rule()->member;
}

TEST(SignalQueue, GivesEverySignalOnItsOwnInArrivalOrderWhileHoldingAlikeOnesOnce) {
    dbus::SignalQueue queue;
    auto a = rule("A");
    auto b = rule("B");
    for (auto* r : {&a, &a, &a}) queue.push(Signal(*r));
    queue.push(numbered(1));
    queue.push(Signal(a));
    queue.push(Signal(b));
    queue.push(Signal(b));
    queue.push(numbered(2));
    queue.push(numbered(3));
    EXPECT_EQ(queue.size(), 9u);
    EXPECT_EQ(queue.entries(), 6u);  // A x3, 1, A, B x2, 2, 3
    std::vector<std::string> taken;
    for (int i = 0; i < 9; ++i) taken.push_back(label(queue.tryTake()));
    EXPECT_EQ(taken, (std::vector<std::string>{"A", "A", "A", "1", "A", "B", "B", "2", "3"}));
    EXPECT_FALSE(queue.tryTake());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.entries(), 0u);
}

// The news about one name is the last change of its owner that waits, whatever lies around it,
// and looking takes nothing.
TEST(SignalQueue, TellsTheLastOwnerNewsOfANameWithoutTakingIt) {
    dbus::SignalQueue queue;
    using News = dbus::SignalQueue::OwnerNews;
    const auto owners = rule("NameOwnerChanged");
    auto change = [&](const char* name, const char* newOwner) {
        queue.push(Signal(owners, dbus::NameOwnerChange{name, ":1.1", newOwner}));
    };
    EXPECT_EQ(queue.ownerNewsOf("p"), News::None);
    queue.push(Signal(rule("A")));
    change("other", "");
    EXPECT_EQ(queue.ownerNewsOf("p"), News::None) << "another name's news";
    change("p", "");
    EXPECT_EQ(queue.ownerNewsOf("p"), News::Lost);
    change("p", ":1.2");
    queue.push(Signal(rule("A")));
    EXPECT_EQ(queue.ownerNewsOf("p"), News::NewOwner);
    change("p", "");
    EXPECT_EQ(queue.ownerNewsOf("p"), News::Lost);
    EXPECT_EQ(queue.size(), 6u);
    // What has been taken is no news any more: p's news stands until its last change is taken.
    for (int i = 0; i < 4; ++i) queue.tryTake();
    EXPECT_EQ(queue.ownerNewsOf("p"), News::Lost);
    queue.tryTake();
    EXPECT_EQ(queue.ownerNewsOf("p"), News::None);
    EXPECT_EQ(queue.size(), 1u);
}

// A name taken and dropped over and over while nothing is taken is one entry, however often: its
// changes still give a take each, where its first change stood, each with the latest news.
TEST(SignalQueue, ANamesChangesAreOneEntryWithATakeForEach) {
    dbus::SignalQueue queue;
    const auto owners = rule("NameOwnerChanged");
    auto change = [&](const std::string& name, const std::string& newOwner) {
        queue.push(
            Signal(owners, dbus::NameOwnerChange{name, newOwner.empty() ? ":1.1" : "", newOwner}));
    };
    const auto a = rule("A");
    queue.push(Signal(a));
    for (int i = 0; i < 50000; ++i) {
        change("churn", ":1.5");
        change("churn", "");
        queue.push(Signal(a));
        if (i % 1000 == 0) change("chosen", i % 2000 ? ":1.3" : "");
    }
    change("chosen", ":1.4");
    EXPECT_EQ(queue.entries(), 5u);  // A, churn, A, chosen, A (every A after)
    EXPECT_EQ(queue.size(), 1u + 150000u + 51u);
    std::vector<std::string> taken;
    std::string last;
    while (auto s = queue.tryTake()) {
        std::string what = label(s);
        if (s->ownerChange()) what += "=" + s->ownerChange()->newOwner;
        if (what != last) taken.push_back(what);
        last = what;
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"A", "churn=", "A", "chosen=:1.4", "A"}));
}

// Takes and pushes interleaved while a backlog of distinct signals grows and drains: the room
// of those taken is reused and given back without losing or reordering any.
TEST(SignalQueue, ABacklogThatGrowsAndDrainsKeepsItsOrder) {
    dbus::SignalQueue queue;
    int pushed = 0, taken = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 40; ++i) queue.push(numbered(pushed++));
        for (int i = 0; i < 25; ++i) ASSERT_EQ(label(queue.tryTake()), std::to_string(taken++));
        ASSERT_EQ(queue.entries(), static_cast<size_t>(pushed - taken));
    }
    while (taken < pushed) ASSERT_EQ(label(queue.tryTake()), std::to_string(taken++));
    EXPECT_FALSE(queue.tryTake());
    queue.push(numbered(pushed));
    EXPECT_EQ(label(queue.tryTake()), std::to_string(pushed));
}

TEST(SignalQueue, KeepsTheOrderWhileItsRoomIsReusedAndGrows) {
    // Taken as fast as they come, then faster than they go: the room the first left is reused
    // before it grows, and again after it was given back.
    dbus::SignalQueue queue;
    std::vector<std::string> taken;
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) queue.push(numbered(n++));
        for (int i = 0; i < 2; ++i) taken.push_back(label(queue.tryTake()));
        for (int i = 0; i < 40; ++i) queue.push(numbered(n++));
        while (auto s = queue.tryTake()) taken.push_back(label(s));
    }
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back(std::to_string(i));
    EXPECT_EQ(taken, all);
}

TEST(SignalQueue, QueuedSignalsOutliveTheCloseThenItReportsClosed) {
    dbus::SignalQueue queue;
    for (int i = 0; i < 12; ++i) queue.push(numbered(i));
    queue.close();
    queue.push(numbered(99));  // after the end nothing more goes in
    for (int i = 0; i < 12; ++i) EXPECT_EQ(label(queue.take()), std::to_string(i));
    EXPECT_FALSE(queue.take());
    EXPECT_FALSE(queue.take());
    EXPECT_TRUE(queue.closed());
}

TEST(SignalQueue, CloseWakesAWaitingConsumer) {
    dbus::SignalQueue queue;
    std::optional<Signal> got = numbered(0);
    std::thread consumer([&] { got = queue.take(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
    consumer.join();
    EXPECT_FALSE(got);
}

// The producer stands for the connection's reader: it must get through a storm while nobody
// takes anything, without ever waiting for the consumer, and nothing may be lost; a storm of
// alike signals is one entry however long it is.
TEST(SignalQueue, StormFromAnotherThreadLosesNothingAndNeverWaits) {
    constexpr int kSignals = 100000;
    auto queue = std::make_shared<dbus::SignalQueue>();
    auto changed = rule("PropertiesChanged");
    // Take nothing until the producer is through: it can only finish if push never waits. A
    // push that waited would keep it forever, so it runs detached, holding the queue itself.
    std::promise<void> pushed;
    std::future<void> through = pushed.get_future();
    std::thread([queue, changed, pushed = std::move(pushed)]() mutable {
        for (int i = 0; i < kSignals; ++i) queue->push(Signal(changed));
        queue->push(numbered(0));
        pushed.set_value();
    }).detach();
    ASSERT_EQ(through.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "push waited for the consumer";
    EXPECT_EQ(queue->entries(), 2u);
    std::thread closer([&] { queue->close(); });
    for (int i = 0; i < kSignals; ++i) ASSERT_EQ(label(queue->take()), "PropertiesChanged") << i;
    EXPECT_EQ(label(queue->take()), "0");
    closer.join();
    EXPECT_FALSE(queue->take());
}

TEST(SignalQueue, ConcurrentProducerAndConsumerSeeEverySignalInOrder) {
    constexpr int kSignals = 20000;
    dbus::SignalQueue queue;
    std::thread producer([&] {
        for (int i = 0; i < kSignals; ++i) queue.push(numbered(i));
        queue.close();
    });
    int next = 0;
    while (auto s = queue.take()) {
        ASSERT_EQ(label(s), std::to_string(next));
        ++next;
    }
    producer.join();
    EXPECT_EQ(next, kSignals);
}

}  // namespace

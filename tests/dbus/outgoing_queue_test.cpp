// What waits to be sent, without a socket: the bytes a send would take, taken as a case needs.
#include "dbus/outgoing_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dbus::OutgoingQueue;
using Kind = OutgoingQueue::Kind;

// The room the bound leaves for answers: the longest answer the queue would take now, asked of
// copies so that `q` stays as it is.
size_t answerRoom(const OutgoingQueue& q) {
    for (size_t n = 0;; ++n) {
        OutgoingQueue probe = q;
        if (!probe.push(probe.take(), Kind::Answer, std::string(n + 1, 'a'), 0)) return n;
    }
}

TEST(OutgoingQueue, AMessageIsResumedWhereItStoppedAndOneNotBegunCanBeTakenBack) {
    OutgoingQueue q;
    // "AAAAAA" went in part (its first 2 bytes) before it was queued; "BBBB" and "CCC" wait.
    uint64_t a = q.take(), b = q.take(), c = q.take();
    ASSERT_TRUE(q.push(a, Kind::Call, "AAAA", 2));
    ASSERT_TRUE(q.push(b, Kind::Call, "BBBB", 0));
    ASSERT_TRUE(q.push(c, Kind::Answer, "CCC", 0));
    EXPECT_EQ(q.gone(), a - 1);
    q.withdraw(a);  // begun: it stays, else the stream would break
    EXPECT_EQ(q.unsent(), "AAAABBBBCCC");
    q.sent(3);
    EXPECT_EQ(q.unsent(), "ABBBBCCC");
    q.withdraw(b);  // not begun: it never goes
    EXPECT_EQ(q.unsent(), "ACCC");
    q.sent(1);
    EXPECT_EQ(q.gone(), b);  // a is out, b taken back
    q.sent(2);
    q.withdraw(c);  // begun
    EXPECT_EQ(q.unsent(), "C");
    q.sent(1);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.gone(), c);
    // Sent whole at once, a message is never queued, and it has gone.
    uint64_t d = q.take();
    EXPECT_EQ(q.gone(), d);
}

TEST(OutgoingQueue, AnswersAreQueuedWithinTheBoundAndCallsWhatever) {
    OutgoingQueue q(10);
    EXPECT_TRUE(q.push(q.take(), Kind::Answer, "1234", 0));
    EXPECT_TRUE(q.push(q.take(), Kind::Answer, "567890", 0));
    EXPECT_FALSE(q.push(q.take(), Kind::Answer, "x", 0));  // beyond the bound: dropped
    EXPECT_TRUE(q.push(q.take(), Kind::Call, std::string(100, 'c'), 0));
    EXPECT_EQ(answerRoom(q), 0u);  // the answers' 10 bytes fill it; the call counts for nothing
    EXPECT_EQ(q.unsent().substr(0, 10), "1234567890");
    q.sent(5);  // the first answer is out: its room is free again
    EXPECT_EQ(answerRoom(q), 4u);
    EXPECT_TRUE(q.push(q.take(), Kind::Answer, "abcd", 0));
    EXPECT_FALSE(q.push(q.take(), Kind::Answer, "e", 0));
    // An answer begun is finished whatever the bound says.
    OutgoingQueue full(1);
    EXPECT_TRUE(full.push(full.take(), Kind::Answer, "rest", 3));
    EXPECT_EQ(full.unsent(), "rest");
}

}  // namespace

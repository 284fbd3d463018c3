#include "dbus/sender.h"

namespace dbus {

uint32_t Sender::takeSerial() {
    held();
    uint32_t serial = nextSerial_++;
    if (nextSerial_ == 0) nextSerial_ = 1;
    return serial;
}

void Sender::sendOrQueue(uint64_t seq, OutgoingQueue::Kind kind, std::string_view bytes) {
    held();
    if (!queue_.empty()) {
        // Behind what waits; the front may go now.
        queue_.push(seq, kind, bytes, 0);
        flushLocked();
        return;
    }
    size_t sent = transport_.sendNow(bytes);
    if (sent < bytes.size()) queue_.push(seq, kind, bytes.substr(sent), sent);
}

void Sender::flushLocked() {
    held();
    while (!queue_.empty()) {
        std::string_view unsent = queue_.unsent();
        size_t sent = transport_.sendNow(unsent);
        queue_.sent(sent);
        if (sent < unsent.size()) return;
    }
}

bool Sender::published() {
    held();
    waiting_.store(!queue_.empty(), std::memory_order_release);
    uint64_t gone = queue_.gone();
    uint64_t before = gone_.exchange(gone, std::memory_order_acq_rel);
    // What has gone stays gone: a waiter that saw its bytes go is not made to wait again.
    assert(gone >= before);
    return before != gone;
}

bool Sender::flush() {
    Lock lock(*this);
    flushLocked();
    return published();
}

bool Sender::withdraw(uint64_t seq) {
    Lock lock(*this);
    queue_.withdraw(seq);
    return published();
}

}  // namespace dbus

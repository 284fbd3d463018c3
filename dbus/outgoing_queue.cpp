#include "dbus/outgoing_queue.h"

#include <algorithm>
#include <cassert>

namespace dbus {

namespace {

// Room kept once everything has gone: what a few answers or a call need. More is given back.
constexpr size_t kKeptRoom = 64 * 1024;

}  // namespace

bool OutgoingQueue::push(uint64_t seq, Kind kind, std::string_view rest, size_t begun) {
    // In the order taken, so that gone() only grows.
    assert(seq <= lastSeq_ && (entries_.empty() || entries_.back().seq < seq));
    // Nothing goes past what waits: only a message that finds the queue empty can have begun.
    assert(begun == 0 || entries_.empty());
    if (kind == Kind::Answer && begun == 0 && answerBytes_ + rest.size() > answerBound_)
        return false;
    if (begun > 0) frontBegun_ = entries_.empty();
    bytes_.append(rest);
    entries_.push_back(Entry{seq, kind, rest.size()});
    if (kind == Kind::Answer) answerBytes_ += rest.size();
    return true;
}

void OutgoingQueue::sent(size_t count) {
    // No more went than waited.
    assert(count <= bytes_.size() - head_);
    head_ += count;
    while (count > 0) {
        Entry& front = entries_.front();
        size_t now = std::min(count, front.size - frontSent_);
        frontSent_ += now;
        count -= now;
        if (frontSent_ < front.size) break;
        if (front.kind == Kind::Answer) {
            assert(answerBytes_ >= front.size);
            answerBytes_ -= front.size;
        }
        entries_.pop_front();
        frontSent_ = 0;
        frontBegun_ = false;
    }
    if (entries_.empty()) {
        // What the bound counts is what waits.
        assert(answerBytes_ == 0);
        head_ = 0;
        if (bytes_.capacity() > kKeptRoom) {
            std::string().swap(bytes_);
        } else {
            bytes_.clear();
        }
    } else if (head_ > kKeptRoom && head_ > bytes_.size() / 2) {
        // What has gone is dropped from the front once it is most of the buffer.
        bytes_.erase(0, head_);
        head_ = 0;
    }
}

void OutgoingQueue::withdraw(uint64_t seq) {
    size_t at = head_ - frontSent_;  // where the front entry's bytes start
    for (auto it = entries_.begin(); it != entries_.end(); at += it->size, ++it) {
        if (it->seq != seq) continue;
        if (it == entries_.begin() && (frontSent_ > 0 || frontBegun_)) return;
        bytes_.erase(at, it->size);
        if (it->kind == Kind::Answer) answerBytes_ -= it->size;
        entries_.erase(it);
        if (entries_.empty()) sent(0);
        return;
    }
}

}  // namespace dbus

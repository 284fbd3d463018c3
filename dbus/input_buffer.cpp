#include "dbus/input_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "dbus/error.h"

namespace dbus {

InputBuffer::InputBuffer(size_t block)
    : usual_(std::max(block, 2 * kFixedHeaderLength)),
      leastRoom_(std::max<size_t>(usual_ / 16, 1)) {}

InputBuffer::Room InputBuffer::room() {
    if (!block_) {
        block_ = SharedBytes(usual_);
        begin_ = end_ = 0;
    }
    size_t have = end_ - begin_;
    // Where no message of this block is read any more, its bytes are free again.
    bool sole = block_.sole();
    if (have == 0 && sole) {
        assert(block_.sole() && "bytes where a message lies are not room again");
        begin_ = end_ = 0;
    }
    size_t need = kFixedHeaderLength;
    if (have >= kFixedHeaderLength) need = head().length;
    // Whole messages not yet taken (append() takes none): room for one byte more at least.
    need = std::max(need, have + 1);
    size_t capacity = block_.capacity();
    // Less room than this at the end and the bytes go to the front first: a read of a few bytes
    // costs a system call like a full one.
    size_t wanted = std::min(leastRoom_, need - have);
    if (need <= capacity - begin_ && capacity - end_ >= wanted) return given(need);
    if (sole && need <= capacity) {
        assert(block_.sole() && "bytes where a message lies are not moved over");
        std::memmove(block_.data(), block_.data() + begin_, have);
    } else {
        // A message larger than the block gets one of its own size; a block that messages still
        // point into is left to them.
        SharedBytes fresh(std::max(usual_, need));
        if (have > 0) std::memcpy(fresh.data(), block_.data() + begin_, have);
        block_ = std::move(fresh);
    }
    begin_ = 0;
    end_ = have;
    return given(need);
}

InputBuffer::Room InputBuffer::given(size_t need) {
    // The message at the front fits whole where it lies, however long it is (a block of its own
    // size, else), and the read gets a byte at least.
    assert(begin_ + need <= block_.capacity() && "the message at the front does not fit");
    assert(end_ < block_.capacity() && "no room");
    (void)need;
    return Room{block_.data() + end_, block_.capacity() - end_, &fds_};
}

void InputBuffer::received(size_t size) {
    assert(block_ && size <= block_.capacity() - end_ && "more received than room() gave");
    end_ += size;
}

void InputBuffer::append(std::string_view bytes) {
    while (!bytes.empty()) {
        Room r = room();
        size_t n = std::min(r.size, bytes.size());
        std::memcpy(r.data, bytes.data(), n);
        received(n);
        bytes.remove_prefix(n);
    }
}

bool InputBuffer::next(Framed& out) {
    while (end_ - begin_ >= kFixedHeaderLength) {
        std::string_view rest(block_.data() + begin_, end_ - begin_);
        const FixedHeader fixed = head();
        if (rest.size() < fixed.length) break;
        out.frame = rest.substr(0, fixed.length);
        begin_ += fixed.length;
        headKnown_ = false;
        try {
            out.message = decodeMessageHeader(block_, out.frame, fixed);
        } catch (const Error& e) {
            // The stream is still in step: the message is skipped, and its fds are closed with
            // it. Where its fields cannot even say how many it had, every fd in is closed: one
            // of the next message's among them leaves that one short (it fails its check), never
            // holding another's.
            std::optional<uint32_t> fds = declaredUnixFds(out.frame, fixed);
            if (fds)
                takeFds(*fds);
            else
                fds_.clear();
            out.outcome = Framed::BadHeader;
            out.error = e.what();
            return true;
        }
        try {
            checkOnArrival(out.message, takeFds(out.message.unixFds));
            out.outcome = Framed::Whole;
        } catch (const Error& e) {
            out.outcome = Framed::BadBody;
            out.error = e.what();
        }
        return true;
    }
    settle();
    return false;
}

const FixedHeader& InputBuffer::head() {
    assert((!headKnown_ || head_ == readFixedHeader(std::string_view(block_.data() + begin_,
                                                                     kFixedHeaderLength))) &&
           "the fixed header kept is another message's");
    if (!headKnown_) {
        head_ = readFixedHeader(std::string_view(block_.data() + begin_, kFixedHeaderLength));
        headKnown_ = true;
    }
    return head_;
}

std::vector<Fd> InputBuffer::takeFds(uint32_t count) {
    std::vector<Fd> own;
    if (count == 0 || fds_.empty()) return own;
    size_t n = std::min<size_t>(count, fds_.size());
    own.assign(std::make_move_iterator(fds_.begin()), std::make_move_iterator(fds_.begin() + n));
    fds_.erase(fds_.begin(), fds_.begin() + n);
    return own;
}

void InputBuffer::settle() {
    // Fds that no message claimed came with bytes already framed: the next message's own come
    // with its first byte, which is not in yet.
    if (begin_ == end_ && !fds_.empty()) fds_.clear();
    if (block_ && block_.capacity() > 4 * usual_ && end_ - begin_ < usual_) {
        // After a huge message, give its room back (to the system, once its reader is done).
        SharedBytes smaller(usual_);
        std::memcpy(smaller.data(), block_.data() + begin_, end_ - begin_);
        block_ = std::move(smaller);
        end_ -= begin_;
        begin_ = 0;
    }
}

}  // namespace dbus

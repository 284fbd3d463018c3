#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/fd.h"
#include "dbus/message.h"
#include "dbus/shared_bytes.h"

namespace dbus {

// What the socket gave, framed into whole messages: no I/O and no threads, so that the fuzzer
// drives the very code the connection runs. The connection asks for room(), reads the socket into
// it (bytes, and the fds that came with them), says how much came (received()), and takes the
// messages that are whole (next()).
//
// The bytes are read in place. They go into a SharedBytes block, and each message taken keeps
// the block and points into it, so a reply reaches its caller without a copy. New bytes are
// written only past the last message; bytes where a message lay are moved or written over only
// once no message shares the block (sole()), else a new block is taken and what is not yet framed
// is copied there. A message longer than the block gets a block of its own size, and once it is
// framed and only a little is left over, the buffer goes back to a block of the usual size (the
// big one is freed with its last message). So what the connection holds follows what is being
// read, not what a peer once sent. Debug builds assert these rules where they are kept: no read
// lands where a message lies, the message at the front fits where it lies, a read gets a byte at
// least and writes no more than it was given, and the fixed header kept is the front's.
//
// Each message takes its own fds, in order, from those received: the kernel hands a send's fds
// over with its first byte, so by the time a message is whole its own are all in. One that
// declares more than came takes what there is and fails its check; one whose header fails is
// dropped with the fds its fields declare (every fd in, when they cannot say), so that no
// message is handed another's; fds left over once every framed byte is taken came with bytes
// already taken, and are closed.
class InputBuffer {
  public:
    // `block`: the size of the usual block, which is also what one read asks for at most.
    explicit InputBuffer(size_t block = 64 * 1024);

    struct Room {
        char* data;
        size_t size;           // at least 1
        std::vector<Fd>* fds;  // where the read appends the fds that came with the bytes
    };
    // Where the next read goes: room for one byte at least, more once next() has taken every
    // whole message. Throws dbus::Error when the stream cannot be framed (an unknown byte order
    // or protocol version, a length over the limit).
    Room room();
    // `size` bytes were written at room().data (and their fds appended).
    void received(size_t size);
    // Copies `bytes` in as if read (what the authentication read past its end, say).
    void append(std::string_view bytes);

    struct Framed {
        enum Outcome {
            Whole,      // a message that passed every check
            BadBody,    // its header passed, its body or fds did not: `message` has the header
            BadHeader,  // skipped: `message` is left as it was
        } outcome = Whole;
        Message message;
        std::string error;  // why, unless Whole
        // The message's bytes: valid while `message` lives, or for BadHeader until the next
        // call.
        std::string_view frame;
    };
    // The next whole message, checked, into `out` (whose message is replaced): false when no
    // whole message is in. A message that fails its checks is handed out too, so that a caller
    // waiting for it can learn why; the stream is still in step after it. Throws dbus::Error when
    // the stream cannot be framed.
    bool next(Framed& out);

    // Bytes received but not yet framed.
    size_t pending() const { return end_ - begin_; }
    // The current block's size (0 before the first read).
    size_t capacity() const { return block_ ? block_.capacity() : 0; }

  private:
    // The fixed header of the message at begin_, read once however often room() and next() ask
    // (at least its 16 bytes are in). Throws dbus::Error as readFixedHeader does.
    const FixedHeader& head();
    // The room at end_ for a read, the message at the front needing `need` bytes from begin_.
    Room given(size_t need);
    std::vector<Fd> takeFds(uint32_t count);
    void settle();

    const size_t usual_;
    const size_t leastRoom_;
    SharedBytes block_;
    size_t begin_ = 0, end_ = 0;
    FixedHeader head_{};
    bool headKnown_ = false;  // head_ is that of the message at begin_
    std::vector<Fd> fds_;     // received, in order, and not yet claimed by a message
};

}  // namespace dbus

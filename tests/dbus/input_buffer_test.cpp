// The framing of what the socket gives, without a socket: bytes and fds handed in as reads would
// hand them, split where a case needs.
#include "dbus/input_buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbus/error.h"
#include "dbus/message.h"
#include "dbus/value.h"
#include "messages.h"
#include "wire_bytes.h"

namespace {

using dbus::Fd;
using dbus::InputBuffer;
using dbus::Value;
using Framed = InputBuffer::Framed;

// A signal with serial `serial`, a body of `size` bytes ("ay") and `fds` unix fds declared.
std::string signal(uint32_t serial, size_t size = 8, uint32_t fds = 0) {
    std::vector<Value> body{Value::bytes(std::string(size, 'x'))};
    for (uint32_t i = 0; i < fds; ++i) body.push_back(Value::unixFd(i));
    return wiretest::TestMessage{.serial = serial, .unixFds = fds, .args = body}.bytes();
}

// An fd told apart from every other by its inode: one end of a fresh pipe.
struct Marked {
    Fd fd;
    ino_t inode;
};
Marked markedFd() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    struct stat st {};
    ::fstat(ends[0], &st);
    return Marked{Fd(ends[0]), st.st_ino};
}
ino_t inodeOf(const Fd& fd) {
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
}

// Hands `bytes` in as the transport would, with `fds` on the first read, in reads as large as the
// room, and takes the messages each read makes whole.
std::vector<Framed> read(InputBuffer& in, std::string_view bytes, std::vector<Fd> fds = {}) {
    std::vector<Framed> out;
    do {
        InputBuffer::Room room = in.room();
        size_t n = std::min(room.size, bytes.size());
        std::memcpy(room.data, bytes.data(), n);
        for (Fd& fd : fds) room.fds->push_back(std::move(fd));
        fds.clear();
        in.received(n);
        bytes.remove_prefix(n);
        for (Framed f; in.next(f); f = Framed()) out.push_back(std::move(f));
    } while (!bytes.empty());
    return out;
}

TEST(InputBuffer, EachMessageTakesItsOwnFdsWhereverAReadEnds) {
    // Three signals: none, one and two fds. The kernel hands a send's fds over with its first
    // byte, so they come with the read that holds that byte, which may also hold the messages
    // before it, or only part of its own.
    const std::string a = signal(1), b = signal(2, 8, 1), c = signal(3, 8, 2);
    const std::string stream = a + b + c;
    struct Read {
        size_t end;  // the read ends at this byte of the stream
        int fds;     // and brings this many fds
    };
    struct Case {
        const char* what;
        std::vector<Read> reads;
    };
    const size_t ab = a.size() + b.size();
    const Case cases[] = {
        {"each message a read", {{a.size(), 0}, {ab, 1}, {stream.size(), 2}}},
        {"one read for all", {{stream.size(), 3}}},
        {"b's fd with a's read, c's with b's rest",
         {{a.size() + 1, 1}, {ab + 5, 2}, {stream.size(), 0}}},
        {"b whole with a, c's fds with its start alone",
         {{ab, 1}, {ab + 1, 2}, {stream.size(), 0}}},
        {"every fd before its message is whole",
         {{a.size() + 20, 1}, {ab + 20, 2}, {stream.size(), 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        InputBuffer in(4096);  // each read in one piece, as the kernel gave it
        std::vector<ino_t> sent;
        std::vector<Framed> got;
        size_t at = 0;
        for (const Read& r : k.reads) {
            std::vector<Fd> fds;
            for (int i = 0; i < r.fds; ++i) {
                Marked m = markedFd();
                sent.push_back(m.inode);
                fds.push_back(std::move(m.fd));
            }
            for (Framed& f :
                 read(in, std::string_view(stream).substr(at, r.end - at), std::move(fds)))
                got.push_back(std::move(f));
            at = r.end;
        }
        ASSERT_EQ(got.size(), 3u);
        std::vector<ino_t> taken;
        for (const Framed& f : got) {
            EXPECT_EQ(f.outcome, Framed::Whole) << f.error;
            for (const Fd& fd : f.message.fds) taken.push_back(inodeOf(fd));
        }
        EXPECT_EQ(taken, sent);
        EXPECT_EQ(got[1].message.fds.size(), 1u);
        EXPECT_EQ(got[2].message.fds.size(), 2u);
    }
}

// Whether this process holds an fd of that inode (one of markedFd's pipes).
bool held(ino_t inode) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 &&
            st.st_ino == inode)
            found = true;
    }
    ::closedir(dir);
    return found;
}

TEST(InputBuffer, AMessageWhoseHeaderFailsTakesItsFdsWithIt) {
    // Two fds declared by a message whose header fails, then a good one with its own. Failed at
    // its serial, its fields still say how many it had; failed at a field's type, they cannot,
    // and every fd that came with it or before it goes.
    std::string walkable = signal(1, 8, 2);
    walkable[8] = walkable[9] = walkable[10] = walkable[11] = 0;  // serial 0
    std::string unwalkable = signal(1, 8, 2);
    ASSERT_EQ(unwalkable[18], 'o');  // the path field's signature
    unwalkable[18] = 'z';
    const std::string good = signal(2, 8, 1);
    struct Case {
        const char* what;
        const std::string& bad;
        bool oneRead;         // the good one's fd came in the bad one's read
        bool goodKeepsItsFd;  // else it is short of it, and fails its check
    };
    const Case cases[] = {
        {"count readable, each its own read", walkable, false, true},
        {"count readable, one read", walkable, true, true},
        {"count unreadable, each its own read", unwalkable, false, true},
        {"count unreadable, one read", unwalkable, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        InputBuffer in(4096);
        std::vector<Marked> bads, goods;
        for (int i = 0; i < 2; ++i) bads.push_back(markedFd());
        goods.push_back(markedFd());
        const ino_t goodInode = goods[0].inode;
        std::vector<ino_t> badInodes{bads[0].inode, bads[1].inode};
        auto fdsOf = [](std::vector<Marked>& marked) {
            std::vector<Fd> fds;
            for (Marked& m : marked) fds.push_back(std::move(m.fd));
            return fds;
        };
        std::vector<Framed> got;
        if (k.oneRead) {
            std::vector<Fd> all = fdsOf(bads);
            all.push_back(std::move(fdsOf(goods)[0]));
            got = read(in, k.bad + good, std::move(all));
        } else {
            got = read(in, k.bad, fdsOf(bads));
            for (Framed& f : read(in, good, fdsOf(goods))) got.push_back(std::move(f));
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].outcome, Framed::BadHeader);
        for (ino_t inode : badInodes) EXPECT_FALSE(held(inode)) << "a failed message's fd is open";
        if (k.goodKeepsItsFd) {
            EXPECT_EQ(got[1].outcome, Framed::Whole) << got[1].error;
            ASSERT_EQ(got[1].message.fds.size(), 1u);
            EXPECT_EQ(inodeOf(got[1].message.fds[0]), goodInode);
        } else {
            EXPECT_EQ(got[1].outcome, Framed::BadBody);
            EXPECT_TRUE(got[1].message.fds.empty());
        }
    }
}

TEST(InputBuffer, AMessageStillReadIsNeverWrittenOverAndABigOnesRoomIsGivenBack) {
    InputBuffer in(128);
    const std::string first = signal(1, 40);
    std::vector<Framed> kept = read(in, first);
    ASSERT_EQ(kept.size(), 1u);
    // Messages cut at every place, one longer than the block among them.
    std::string rest;
    for (uint32_t s = 2; s < 12; ++s) rest += signal(s, s == 6 ? 1000 : 8 * s);
    const size_t big = signal(6, 1000).size();
    // Reads of 37 bytes at most, each message given up as soon as it is framed.
    auto feed = [&] {
        size_t largest = 0;
        for (std::string_view bytes = rest; !bytes.empty();) {
            InputBuffer::Room room = in.room();
            size_t n = std::min({room.size, bytes.size(), size_t{37}});
            std::memcpy(room.data, bytes.data(), n);
            in.received(n);
            bytes.remove_prefix(n);
            largest = std::max(largest, in.capacity());
            for (Framed f; in.next(f);) EXPECT_EQ(f.outcome, Framed::Whole) << f.error;
            if (!kept.empty()) {
                EXPECT_EQ(kept[0].frame, first);
            }
        }
        return largest;
    };
    // While the first is still read the reads go elsewhere; given up, its room is used again.
    feed();
    kept.clear();
    EXPECT_GE(feed(), big);
    // Once the big one is framed and little is left, its room is not kept for later reads.
    EXPECT_LT(in.capacity(), big);
}

// Whole messages not yet taken fill the block to its last byte: a read still gets room, past them.
TEST(InputBuffer, ABlockFullOfWholeMessagesStillGivesRoom) {
    const std::string message = signal(1, 40);
    InputBuffer in(message.size());
    in.append(message);
    ASSERT_EQ(in.capacity(), message.size());
    InputBuffer::Room room = in.room();
    EXPECT_GE(room.size, 1u);
    Framed f;
    ASSERT_TRUE(in.next(f));
    EXPECT_EQ(f.frame, message);
}

TEST(InputBuffer, BrokenMessagesAreHandedOutAndTheStreamStaysInStepUntilItCannotBeFramed) {
    // A signal whose body breaks its signature is handed out as such, to be skipped; a reply's
    // body is left to its reader, who learns why when it reads; a message whose header breaks
    // the rules is skipped; the next is read as ever.
    dbus::MessageHeader header;
    header.type = dbus::MessageType::Signal;
    header.serial = 1;
    header.path = "/a";
    header.interface = "a.b";
    header.member = "C";
    header.signature = "b";
    const std::string notABoolean = wiretest::unhex("02000000");
    // Encoded as true, then the boolean made 2: a body no Value encodes.
    std::string badSignal =
        wiretest::withBody(dbus::encodeMessage(header, {Value::boolean(true)}), notABoolean);
    dbus::MessageHeader reply;
    reply.type = dbus::MessageType::MethodReturn;
    reply.serial = 2;
    reply.replySerial = 7;
    reply.signature = "b";
    std::string badReply =
        wiretest::withBody(dbus::encodeMessage(reply, {Value::boolean(true)}), notABoolean);
    std::string badHeader = signal(3);
    badHeader[1] = 9;  // no such type
    InputBuffer in(64);
    std::vector<Framed> got = read(in, badSignal + badReply + badHeader + signal(4));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].outcome, Framed::BadBody);
    EXPECT_NE(got[0].error, "");
    EXPECT_EQ(got[1].outcome, Framed::Whole);
    EXPECT_EQ(got[1].message.replySerial, 7u);
    EXPECT_THROW(got[1].message.reader(), dbus::Error);
    EXPECT_EQ(got[2].outcome, Framed::BadHeader);
    EXPECT_EQ(got[3].outcome, Framed::Whole);
    EXPECT_EQ(got[3].message.serial, 4u);
    // An unknown byte order: nothing after it can be framed.
    std::string garbage = signal(5);
    garbage[0] = 'x';
    EXPECT_THROW(read(in, garbage.substr(0, 16)), dbus::Error);
    EXPECT_THROW(in.room(), dbus::Error);
}

}  // namespace

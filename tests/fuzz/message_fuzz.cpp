// Messages as they come off the socket, framed by the connection's own InputBuffer. The input is a
// few bytes that say how the stream arrives, then the stream:
//   byte 0      the buffer's usual block: 32, 48, 64, 128, 256, 1024, 4096 or 65536 bytes
//               (its low three bits), so that small blocks reach the moves, the fresh blocks and
//               the shrink that a long stream reaches with the real size
//   byte 1      which messages are held while the stream goes on (bit i: the i-th, 8 apart),
//               the others given up as soon as they are framed
//   byte 2      how many reads are given below (its low five bits), then for each two bytes
//               (little-endian): its length in bytes (low 13 bits; 0: as much as there is room
//               for) and how many fds come with it (the next two bits, /dev/null each); later
//               reads take what there is room for
// The stream is framed twice: so split, and in reads as large as the room with no fds. Both must
// frame the same messages, in the same order, with the same outcome wherever fds cannot change
// it; a held message's bytes must be as they were framed, whatever came later; once little is left
// after a long message, the block must be the usual size again; every fd must be closed once
// nothing holds it. Each framed message must also decode, give its values, re-encode and decode
// again to the same header and values; the connection's steps (decodeMessageHeader,
// checkOnArrival, then a reply's one checking pass) must accept exactly what a whole check
// accepts, with the body left where it was received; a method call must come out of
// encodeMethodCall as out of encodeMessage, and as a PreparedCall stamped with its serial and
// flags. A message whose header asks for unix fds gets that many there (up to 16), so 'h' values
// decode too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../dbus/messages.h"
#include "../dbus/read_values.h"
#include "dbus/body_reader.h"
#include "dbus/error.h"
#include "dbus/input_buffer.h"
#include "dbus/marshal.h"
#include "dbus/message.h"
#include "dbus/prepared_call.h"
#include "dbus/shared_bytes.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "message fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

// Values compared by their little-endian encoding, so that a NaN equals itself.
std::string canonical(const std::vector<dbus::Value>& values) {
    try {
        return wiretest::encodeBody(values);
    } catch (const dbus::Error& e) {
        fail("decoded values do not encode:", e.what());
    }
}

// The UNIX_FDS header field, read here without the decoder: nullopt when the header cannot be
// walked (the decoder rejects it anyway, or it holds fields of other types).
std::optional<uint32_t> unixFdsField(std::string_view whole) {
    const bool big = whole[0] == 'B';
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const auto b = static_cast<uint8_t>(whole[at + (big ? k : 3 - k)]);
            v = v << 8 | b;
        }
        return v;
    };
    const size_t end = 16 + size_t{u32(12)};
    if (end > whole.size()) return std::nullopt;
    std::optional<uint32_t> found;
    for (size_t pos = 16; pos < end;) {
        pos = (pos + 7) & ~size_t{7};
        if (pos + 4 > end) return std::nullopt;
        const auto code = static_cast<uint8_t>(whole[pos]);
        const std::string_view sig = whole.substr(pos + 1, 3);
        pos += 4;
        if (sig[0] != 1 || sig[2] != '\0') return std::nullopt;
        const char type = sig[1];
        if (type == 'u') {
            pos = (pos + 3) & ~size_t{3};
            if (pos + 4 > end) return std::nullopt;
            if (code == 9) found = u32(pos);
            pos += 4;
        } else if (type == 's' || type == 'o') {
            pos = (pos + 3) & ~size_t{3};
            if (pos + 4 > end) return std::nullopt;
            pos += 4 + size_t{u32(pos)} + 1;
        } else if (type == 'g') {
            if (pos >= end) return std::nullopt;
            pos += 1 + static_cast<uint8_t>(whole[pos]) + 1;
        } else {
            return std::nullopt;
        }
    }
    return found;
}

std::vector<dbus::Fd> someFds(uint32_t count) {
    std::vector<dbus::Fd> fds;
    for (uint32_t i = 0; i < count; ++i) {
        fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fds.back()) fail("cannot open /dev/null");
    }
    return fds;
}

void sameHeader(const dbus::Message& a, const dbus::Message& b) {
    if (a.type != b.type) fail("type differs");
    if (a.flags != b.flags) fail("flags differ");
    if (a.serial != b.serial) fail("serial differs");
    if (a.path != b.path) fail("path differs", std::string(a.path) + " / " + std::string(b.path));
    if (a.interface != b.interface) fail("interface differs");
    if (a.member != b.member) fail("member differs");
    if (a.errorName != b.errorName) fail("error name differs");
    if (a.destination != b.destination) fail("destination differs");
    if (a.sender != b.sender) fail("sender differs");
    if (a.replySerial != b.replySerial) fail("reply serial differs");
    if (a.signature != b.signature) fail("signature differs");
    if (a.unixFds != b.unixFds) fail("unix fds differ");
}

std::vector<dbus::Value> valuesOf(const dbus::Message& m) {
    try {
        dbus::BodyReader r = m.reader();
        return wiretest::readValues(r);
    } catch (const dbus::Error& e) {
        fail("the body of a decoded message does not read:", e.what());
    }
}

void checkMethodCall(const dbus::Message& m, const std::vector<dbus::Value>& values) {
    std::string direct, viaHeader, directError, headerError;
    try {
        direct = dbus::encodeMethodCall(m.serial, m.destination, m.path, m.interface, m.member,
                                        m.flags, values);
    } catch (const dbus::Error& e) {
        directError = e.what();
    }
    try {
        // The same call from a header, encoded the way replies are: one header writer for both.
        dbus::MessageHeader call;
        call.type = dbus::MessageType::MethodCall;
        call.flags = m.flags;
        call.serial = m.serial;
        call.destination = m.destination;
        call.path = m.path;
        call.interface = m.interface;
        call.member = m.member;
        viaHeader = dbus::encodeMessage(call, values);
    } catch (const dbus::Error& e) {
        headerError = e.what();
    }
    if (directError.empty() != headerError.empty())
        fail("encodeMethodCall and encodeMessage disagree:", directError + " / " + headerError);
    if (direct != viaHeader) fail("encodeMethodCall differs from encodeMessage");
    // Encoded once and stamped, as the program's Gets are: the same bytes.
    if (!directError.empty() || m.interface.empty()) return;
    try {
        dbus::PreparedCall prepared(m.destination, m.path,
                                    std::string(m.interface) + "." + std::string(m.member), values);
        if (prepared.stamp(m.serial, m.flags) != direct)
            fail("a prepared call differs from encodeMethodCall");
    } catch (const dbus::Error& e) {
        fail("a call that encodes does not prepare:", e.what());
    }
}

void checkMessage(std::string_view whole) {
    const uint32_t fds = std::min<uint32_t>(unixFdsField(whole).value_or(0), 16);
    dbus::Message m;
    bool accepted = true;
    try {
        m = wiretest::decodeMessage(whole, someFds(fds));
    } catch (const dbus::Error&) {
        accepted = false;  // rejected: the stream stays framed, the caller skips it
    }
    // The connection's steps accept exactly what the whole check does, in the same bytes.
    bool acceptedInSteps = true;
    std::string stepsError;
    dbus::SharedBytes block(whole.size());
    std::memcpy(block.data(), whole.data(), whole.size());
    const std::string_view inBlock(block.data(), whole.size());
    try {
        dbus::Message header = wiretest::decodeMessageHeader(block, inBlock);
        dbus::checkOnArrival(header, someFds(fds));
        // A reply's body is left to its reader, which checks it in one pass.
        header.checkingReader().skipToEnd();
        if (header.body().data() < inBlock.data() ||
            header.body().data() + header.body().size() != inBlock.data() + inBlock.size())
            fail("the body is not where it was received");
    } catch (const dbus::Error& e) {
        acceptedInSteps = false;
        stepsError = e.what();
    }
    if (accepted != acceptedInSteps)
        fail(accepted ? "the steps reject what the whole check accepts:"
                      : "the steps accept what the whole check rejects",
             stepsError);
    if (!accepted) return;
    if ((m.order == dbus::ByteOrder::Big) != (whole[0] == 'B')) fail("byte order lost");

    std::vector<dbus::Value> values = valuesOf(m);
    if (dbus::signatureOf(values) != m.signature) fail("values do not match the signature");
    const std::string body = canonical(values);
    // The wire format has no freedom left once padding must be zero, so a little-endian body
    // re-encodes to its own bytes.
    if (m.order == dbus::ByteOrder::Little && body != m.body()) fail("body does not re-encode");
    if (m.type == dbus::MessageType::MethodCall) checkMethodCall(m, values);

    std::string again;
    try {
        again = dbus::encodeMessage(m, values);
    } catch (const dbus::Error& e) {
        fail("a decoded message does not encode:", e.what());
    }
    if (again.size() < dbus::kFixedHeaderLength) fail("encoded message too short");
    size_t length = 0;
    try {
        length = dbus::readFixedHeader(std::string_view(again).substr(0, dbus::kFixedHeaderLength))
                     .length;
    } catch (const dbus::Error& e) {
        fail("re-encoded message cannot be framed:", e.what());
    }
    if (length != again.size()) fail("re-encoded message frames to another length");
    dbus::Message m2;
    try {
        m2 = wiretest::decodeMessage(again, someFds(m.unixFds));
    } catch (const dbus::Error& e) {
        fail("re-encoded message does not decode:", e.what());
    }
    sameHeader(m, m2);
    if (canonical(valuesOf(m2)) != body) fail("values differ after re-encoding");
}

// How the stream arrives, from the input's first bytes.
struct Arrival {
    size_t block = 65536;
    uint8_t held = 0;
    struct Read {
        size_t length;  // 0: what there is room for
        uint32_t fds;
    };
    std::vector<Read> reads;
};

Arrival arrival(std::string_view& input) {
    static constexpr std::array<size_t, 8> kBlocks = {32, 48, 64, 128, 256, 1024, 4096, 65536};
    Arrival a;
    if (input.size() < 3) {
        input = {};
        return a;
    }
    a.block = kBlocks[static_cast<uint8_t>(input[0]) & 7];
    a.held = static_cast<uint8_t>(input[1]);
    size_t reads = static_cast<uint8_t>(input[2]) & 31;
    input.remove_prefix(3);
    for (size_t i = 0; i < reads && input.size() >= 2; ++i) {
        const auto word = static_cast<uint16_t>(static_cast<uint8_t>(input[0]) |
                                                static_cast<uint8_t>(input[1]) << 8);
        a.reads.push_back({size_t{word & 0x1fffu}, uint32_t{(word >> 13) & 3u}});
        input.remove_prefix(2);
    }
    return a;
}

// What one framing saw of a message.
struct Seen {
    dbus::InputBuffer::Framed::Outcome outcome;
    std::string frame;
    uint32_t declaredFds;
};

struct Framing {
    std::vector<Seen> seen;
    bool unframable = false;  // the stream could not be framed on from some message
};

// Frames `stream` as it arrives by `a`; `check` is called with each message framed.
template <class Check>
Framing frame(std::string_view stream, const Arrival& a, Check check) {
    Framing out;
    dbus::InputBuffer in(a.block);
    // Held messages, with their bytes as they were framed.
    std::deque<std::pair<dbus::InputBuffer::Framed, std::string>> held;
    size_t framed = 0;
    size_t read = 0;
    try {
        while (!stream.empty()) {
            dbus::InputBuffer::Room room = in.room();
            size_t length = room.size;
            uint32_t fds = 0;
            if (read < a.reads.size()) {
                if (a.reads[read].length != 0) length = std::min(length, a.reads[read].length);
                fds = a.reads[read].fds;
            }
            ++read;
            length = std::min(length, stream.size());
            std::memcpy(room.data, stream.data(), length);
            for (dbus::Fd& fd : someFds(fds)) room.fds->push_back(std::move(fd));
            in.received(length);
            stream.remove_prefix(length);
            for (dbus::InputBuffer::Framed f; in.next(f); f = {}) {
                const bool whole = f.outcome == dbus::InputBuffer::Framed::Whole;
                if (whole && f.message.fds.size() != f.message.unixFds)
                    fail("a message took other than its fds");
                if (whole && (f.message.body().data() < f.frame.data() ||
                              f.message.body().data() + f.message.body().size() !=
                                  f.frame.data() + f.frame.size()))
                    fail("the body is not where it was framed");
                out.seen.push_back(
                    {f.outcome, std::string(f.frame),
                     f.outcome == dbus::InputBuffer::Framed::BadHeader ? 0 : f.message.unixFds});
                check(f.frame);
                if (f.outcome != dbus::InputBuffer::Framed::BadHeader &&
                    (a.held >> (framed % 8) & 1)) {
                    std::string copy(f.frame);
                    held.emplace_back(std::move(f), std::move(copy));
                    if (held.size() > 4) held.pop_front();
                }
                ++framed;
            }
            for (const auto& [f, copy] : held) {
                if (f.frame != copy) fail("a held message was written over");
            }
            if (in.pending() < a.block && in.capacity() > 4 * a.block)
                fail("the room of a long message was kept");
        }
    } catch (const dbus::Error&) {
        out.unframable = true;  // the connection would end here
    }
    return out;
}

// The lowest free fd: the same before and after an input unless one leaked.
int lowestFreeFd() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open /dev/null");
    ::close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    const Arrival split = arrival(stream);
    const int freeFd = lowestFreeFd();
    {
        const Framing plain =
            frame(stream, Arrival{}, [](std::string_view whole) { checkMessage(whole); });
        const Framing arrived = frame(stream, split, [](std::string_view) {});
        if (plain.unframable != arrived.unframable) fail("the stream frames to another end");
        if (plain.seen.size() != arrived.seen.size()) fail("another number of messages framed");
        for (size_t i = 0; i < plain.seen.size(); ++i) {
            const Seen& a = plain.seen[i];
            const Seen& b = arrived.seen[i];
            if (a.frame != b.frame) fail("framed other bytes");
            using Outcome = dbus::InputBuffer::Framed::Outcome;
            if ((a.outcome == Outcome::BadHeader) != (b.outcome == Outcome::BadHeader))
                fail("a header judged otherwise");
            // Without fds of its own, how the reads fell cannot change what a message is.
            if (a.declaredFds == 0 && a.outcome != b.outcome) fail("a message judged otherwise");
        }
    }
    if (lowestFreeFd() != freeFd) fail("an fd was left open");
    return 0;
}

// Whole messages as they come off the socket: the input is a stream, framed with frameLength and
// decoded message by message. A message that decodes must give its values, re-encode, and decode
// again to the same header and the same values. The connection's two steps (decodeMessageHeader,
// then checkMessageBody) must accept exactly what decodeMessage accepts, with the body left where
// it was received. A method call must come out of encodeMethodCall as out of encodeMessage. A
// message whose header asks for unix fds gets that many (up to 16, all /dev/null), so 'h' values
// decode too.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../dbus/read_values.h"
#include "dbus/body_reader.h"
#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/message.h"
#include "dbus/shared_bytes.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "message fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

// Values compared by their little-endian encoding, so that a NaN equals itself.
std::string canonical(const std::vector<dbus::Value>& values) {
    try {
        return dbus::encodeBody(values);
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
}

void checkMessage(std::string_view whole) {
    const uint32_t fds = std::min<uint32_t>(unixFdsField(whole).value_or(0), 16);
    dbus::Message m;
    bool accepted = true;
    try {
        m = dbus::decodeMessage(whole, someFds(fds));
    } catch (const dbus::Error&) {
        accepted = false;  // rejected: the stream stays framed, the caller skips it
    }
    // The connection's two steps accept exactly what the one does, in the same bytes.
    bool acceptedInSteps = true;
    std::string stepsError;
    dbus::SharedBytes block(whole.size());
    std::memcpy(block.data(), whole.data(), whole.size());
    const std::string_view inBlock(block.data(), whole.size());
    try {
        dbus::Message header = dbus::decodeMessageHeader(block, inBlock);
        dbus::checkMessageBody(header, someFds(fds));
        if (header.body().data() < inBlock.data() ||
            header.body().data() + header.body().size() != inBlock.data() + inBlock.size())
            fail("the body is not where it was received");
    } catch (const dbus::Error& e) {
        acceptedInSteps = false;
        stepsError = e.what();
    }
    if (accepted != acceptedInSteps)
        fail(accepted ? "the two steps reject what decodeMessage accepts:"
                      : "the two steps accept what decodeMessage rejects",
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
        length = dbus::frameLength(std::string_view(again).substr(0, dbus::kFixedHeaderLength));
    } catch (const dbus::Error& e) {
        fail("re-encoded message cannot be framed:", e.what());
    }
    if (length != again.size()) fail("re-encoded message frames to another length");
    dbus::Message m2;
    try {
        m2 = dbus::decodeMessage(again, someFds(m.unixFds));
    } catch (const dbus::Error& e) {
        fail("re-encoded message does not decode:", e.what());
    }
    sameHeader(m, m2);
    if (canonical(valuesOf(m2)) != body) fail("values differ after re-encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    while (stream.size() >= dbus::kFixedHeaderLength) {
        size_t length = 0;
        try {
            length = dbus::frameLength(stream.substr(0, dbus::kFixedHeaderLength));
        } catch (const dbus::Error&) {
            return 0;  // the stream cannot be framed: the connection would end here
        }
        if (length < dbus::kFixedHeaderLength) fail("frame shorter than its fixed header");
        if (length > stream.size()) return 0;  // a truncated message: wait for more
        checkMessage(stream.substr(0, length));
        stream.remove_prefix(length);
    }
    return 0;
}

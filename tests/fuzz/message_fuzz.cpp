// Whole messages as they come off the socket: the input is a stream, framed with frameLength and
// decoded message by message. A message that decodes must give its values, re-encode, and decode
// again to the same header and the same values. Decoding with BodyCheck::DecodeReplies and then
// takeValues() must accept exactly what BodyCheck::Always accepts, with the same values. A method
// call must come out of encodeMethodCall as out of Message::methodCall and encode(). Every
// variant's takeInner() must give what inner() gives. A message whose header asks for unix fds gets
// that many (up to 16, all /dev/null), so 'h' values decode too.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/error.h"
#include "dbus/marshal.h"
#include "dbus/message.h"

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
    if (a.path != b.path) fail("path differs", a.path + " / " + b.path);
    if (a.interface != b.interface) fail("interface differs");
    if (a.member != b.member) fail("member differs");
    if (a.errorName != b.errorName) fail("error name differs");
    if (a.destination != b.destination) fail("destination differs");
    if (a.sender != b.sender) fail("sender differs");
    if (a.replySerial != b.replySerial) fail("reply serial differs");
    if (a.signature != b.signature) fail("signature differs");
    if (a.unixFds != b.unixFds) fail("unix fds differ");
}

std::string encoded(const dbus::Value& v) {
    dbus::Encoder e;
    e.put(v);
    return e.bytes();
}

// `fresh` is an unshared copy of `reference` (just decoded): takeInner() moves out of it; inside
// containers the copies share their variants, so takeInner() copies.
void checkTakeInner(const dbus::Value& reference, dbus::Value& fresh) {
    if (reference.type() == 'v') {
        dbus::Value inner = fresh.takeInner();
        if (encoded(inner) != encoded(reference.inner())) fail("takeInner() differs from inner()");
        if (!fresh.signature().empty()) fail("takeInner() left the variant filled");
        checkTakeInner(reference.inner(), inner);
    } else if (reference.isDict()) {
        for (const auto& [key, value] : reference.entries()) {
            dbus::Value k = key, v = value;
            checkTakeInner(key, k);
            checkTakeInner(value, v);
        }
    } else if ((reference.type() == 'a' && !reference.isPacked()) || reference.type() == '(') {
        for (const dbus::Value& e : reference.elements()) {
            dbus::Value copy = e;
            checkTakeInner(e, copy);
        }
    }
}

void checkMethodCall(const dbus::Message& m, const std::vector<dbus::Value>& values) {
    std::string direct, viaMessage, directError, messageError;
    try {
        direct = dbus::encodeMethodCall(m.serial, m.destination, m.path, m.interface, m.member,
                                        m.flags, values);
    } catch (const dbus::Error& e) {
        directError = e.what();
    }
    try {
        // The same call as a Message, encoded the way replies are: one header writer for both.
        dbus::Message call;
        call.type = dbus::MessageType::MethodCall;
        call.flags = m.flags;
        call.serial = m.serial;
        call.destination = m.destination;
        call.path = m.path;
        call.interface = m.interface;
        call.member = m.member;
        call.signature = dbus::signatureOf(values);
        call.body = dbus::encodeBody(values);
        viaMessage = call.encode();
    } catch (const dbus::Error& e) {
        messageError = e.what();
    }
    if (directError.empty() != messageError.empty())
        fail("encodeMethodCall and Message::encode disagree:", directError + " / " + messageError);
    if (direct != viaMessage) fail("encodeMethodCall differs from Message::encode");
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
    std::vector<dbus::Value> taken;
    bool acceptedDecoded = true;
    std::string decodedError;
    try {
        taken =
            dbus::decodeMessage(whole, someFds(fds), dbus::BodyCheck::DecodeReplies).takeValues();
    } catch (const dbus::Error& e) {
        acceptedDecoded = false;
        decodedError = e.what();
    }
    if (accepted != acceptedDecoded)
        fail(accepted ? "DecodeReplies then takeValues() rejects what Always accepts:"
                      : "DecodeReplies then takeValues() accepts what Always rejects",
             decodedError);
    if (!accepted) return;
    if ((m.order == dbus::ByteOrder::Big) != (whole[0] == 'B')) fail("byte order lost");

    std::vector<dbus::Value> values;
    try {
        values = m.values();
    } catch (const dbus::Error& e) {
        fail("values() of a decoded message failed:", e.what());
    }
    if (dbus::signatureOf(values) != m.signature) fail("values do not match the signature");
    const std::string body = canonical(values);
    // The wire format has no freedom left once padding must be zero, so a little-endian body
    // re-encodes to its own bytes.
    if (m.order == dbus::ByteOrder::Little && body != m.body) fail("body does not re-encode");
    if (canonical(taken) != body) fail("takeValues() differs from values()");
    for (size_t i = 0; i < values.size(); ++i) checkTakeInner(values[i], taken[i]);
    if (m.type == dbus::MessageType::MethodCall) checkMethodCall(m, values);

    std::string again;
    try {
        again = m.encode();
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
    if (canonical(m2.values()) != body) fail("values differ after re-encoding");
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

// Whole messages as they come off the socket: the input is a stream, framed with frameLength and
// decoded message by message. A message that decodes must give its values, re-encode, and decode
// again to the same header and the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

void checkMessage(std::string_view whole) {
    dbus::Message m;
    try {
        m = dbus::decodeMessage(whole);
    } catch (const dbus::Error&) {
        return;  // rejected: the stream stays framed, the caller skips it
    }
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
        m2 = dbus::decodeMessage(again);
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

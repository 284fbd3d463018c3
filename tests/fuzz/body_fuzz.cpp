// A message body against any signature, in either byte order: input is one byte of flags
// (bit 0: big-endian), one byte giving the number of fds that came with the message, one byte of
// signature length, the signature, then the body.
//
// Every input is walked with the body reader, checked or not: it may throw dbus::Error but never
// read outside the body. What validateBody accepts the reader must read whole, by reading every
// value, by skipping each, and by entering and leaving each container unread, all three ending
// at the end of the body; what it reads must match the signature and re-encode (to the same bytes
// when little-endian).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../dbus/read_values.h"
#include "dbus/body_reader.h"
#include "dbus/error.h"
#include "dbus/marshal.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "body fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

using Walk = void (*)(dbus::BodyReader&);

void readAll(dbus::BodyReader& r) {
    wiretest::readValues(r);
}

void skipAll(dbus::BodyReader& r) {
    while (!r.atEnd()) r.skip();
}

// Each container entered, its first value read when it is basic, the rest left to exit().
void enterAndLeave(dbus::BodyReader& r) {
    while (!r.atEnd()) {
        char type = r.peekType();
        if (type != 'a' && type != '(' && type != 'v') {
            r.skip();
            continue;
        }
        r.enter();
        if (!r.atEnd() && r.peekType() != 'a' && r.peekType() != '(' && r.peekType() != 'v' &&
            r.peekType() != '{')
            r.skip();
        r.exit();
    }
}

// Whether the walk ends at the body's end; a dbus::Error is false, anything else a failure.
bool walks(std::string_view body, std::string_view signature, dbus::ByteOrder order, Walk walk) {
    try {
        dbus::BodyReader r(body, signature, order);
        walk(r);
        return r.atEnd() && r.depth() == 0;
    } catch (const dbus::Error& e) {
        if (std::string_view(e.what()).empty()) fail("the reader threw an empty text");
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto order = (data[0] & 1) ? dbus::ByteOrder::Big : dbus::ByteOrder::Little;
    const uint32_t fds = data[1];
    const size_t sigLength = data[2];
    if (size < 3 + sigLength) return 0;
    const std::string_view signature(reinterpret_cast<const char*>(data) + 3, sigLength);
    const std::string_view body(reinterpret_cast<const char*>(data) + 3 + sigLength,
                                size - 3 - sigLength);

    bool valid = true;
    try {
        dbus::validateBody(body, signature, order, fds);
    } catch (const dbus::Error& e) {
        if (std::string_view(e.what()).empty()) fail("validateBody threw an empty text");
        valid = false;
    }
    const Walk walksToTry[] = {readAll, skipAll, enterAndLeave};
    for (Walk walk : walksToTry) {
        if (!walks(body, signature, order, walk) && valid)
            fail("the reader does not read whole what validateBody accepts");
    }
    if (!valid) return 0;

    dbus::BodyReader r(body, signature, order);
    std::vector<dbus::Value> values = wiretest::readValues(r);
    if (dbus::signatureOf(values) != signature) fail("values do not match the signature");
    std::string encoded;
    try {
        encoded = dbus::encodeBody(values);
    } catch (const dbus::Error& e) {
        fail("values read do not encode:", e.what());
    }
    if (order == dbus::ByteOrder::Little && encoded != body) fail("body does not re-encode");
    std::vector<dbus::Value> again;
    try {
        again = wiretest::decodeBody(encoded, signature, dbus::ByteOrder::Little, fds);
    } catch (const dbus::Error& e) {
        fail("re-encoded body does not read:", e.what());
    }
    // Compared through their encoding, so that a NaN equals itself.
    if (dbus::encodeBody(again) != encoded) fail("values differ after re-encoding");
    return 0;
}

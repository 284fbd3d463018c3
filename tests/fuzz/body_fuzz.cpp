// A message body against any signature, in either byte order: input is one byte of flags
// (bit 0: big-endian), one byte giving the number of fds that came with the message, one byte of
// signature length, the signature, then the body.
//
// decodeBody and validateBody must agree; what decodes must re-encode (to the same bytes when
// little-endian) and decode again to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/error.h"
#include "dbus/marshal.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "body fuzz: %s %s\n", what, detail.c_str());
    std::abort();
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

    std::string validateError;
    try {
        dbus::validateBody(body, signature, order, fds);
    } catch (const dbus::Error& e) {
        validateError = e.what();
        if (validateError.empty()) fail("validateBody threw an empty text");
    }
    std::vector<dbus::Value> values;
    try {
        values = dbus::decodeBody(body, signature, order, fds);
    } catch (const dbus::Error& e) {
        if (validateError.empty()) fail("decodeBody rejects what validateBody accepts:", e.what());
        return 0;
    }
    if (!validateError.empty())
        fail("validateBody rejects what decodeBody accepts:", validateError);

    if (dbus::signatureOf(values) != signature) fail("values do not match the signature");
    std::string encoded;
    try {
        encoded = dbus::encodeBody(values);
    } catch (const dbus::Error& e) {
        fail("decoded values do not encode:", e.what());
    }
    if (order == dbus::ByteOrder::Little && encoded != body) fail("body does not re-encode");
    std::vector<dbus::Value> again;
    try {
        again = dbus::decodeBody(encoded, signature, dbus::ByteOrder::Little, fds);
    } catch (const dbus::Error& e) {
        fail("re-encoded body does not decode:", e.what());
    }
    // Compared through their encoding, so that a NaN equals itself.
    if (dbus::encodeBody(again) != encoded) fail("values differ after re-encoding");
    return 0;
}

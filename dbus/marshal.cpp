/*
 * Turns Value trees into wire bytes, appended to one growing string. The public put starts at
 * depth 0; the private one picks a case by type code, pads for alignment, writes, and calls itself
 * for what variants, structs and unpacked arrays hold. Padding follows from the string's current
 * size, so values have to be added in wire order. An exception leaves the bytes written so far in
 * the buffer, which then ends in an unfinished value.
 */
#include "dbus/marshal.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/names.h"
#include "dbus/signature.h"

namespace dbus {

namespace {

[[noreturn]] void unfit(const Value& v, const char* why) {
    throw Error("cannot encode D-Bus value of type \"" + v.signature() + "\": " + why);
}

}  // namespace

void Encoder::align(size_t boundary) {
    // The mask needs a boundary that is a power of two. At size 13 with boundary 8, (13 + 7) & ~7
    // gives 16, so three zero bytes are added.
    size_t next = (bytes_.size() + boundary - 1) & ~(boundary - 1);
    if (next != bytes_.size()) bytes_.resize(next, '\0');
}

// One resize covers padding and payload. The pointer returned is good until the string grows
// again, so callers fill the n bytes before appending more.
char* Encoder::grow(size_t padding, size_t n) {
    size_t at = bytes_.size();
    bytes_.resize(at + padding + n, '\0');  // the padding stays zero
    return bytes_.data() + at + padding;
}

void Encoder::putByte(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
}

void Encoder::putUint32(uint32_t v) {
    storeLittle32(grow(paddingTo(4), 4), v);
}

void Encoder::putString(std::string_view v) {
    // Checked ahead of the cast, so the 32-bit length cannot be truncated.
    if (v.size() > kMaxMessageLength) throw Error("D-Bus string too long");
    auto len = static_cast<uint32_t>(v.size());
    char* p = grow(paddingTo(4), 4 + v.size() + 1);
    storeLittle32(p, len);
    if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
    p[4 + v.size()] = '\0';
}

void Encoder::putSignature(std::string_view v) {
    if (v.size() > kMaxSignatureLength) throw Error("D-Bus signature longer than 255 bytes");
    // No padding here, as the length is a single byte; that byte is also why 255 is the limit.
    char* p = grow(0, 1 + v.size() + 1);
    p[0] = static_cast<char>(v.size());
    if (!v.empty()) std::memcpy(p + 1, v.data(), v.size());
    p[1 + v.size()] = '\0';
}

void Encoder::put(const Value& value) {
    put(value, 0);
}

void Encoder::put(const Value& value, int depth) {
    if (depth > detail::kMaxValueDepth) unfit(value, "nested too deeply");
    switch (value.type()) {
        case 'y':
            putByte(static_cast<uint8_t>(value.asUnsigned()));
            return;
        case 'b':
            putUint32(value.asBool() ? 1 : 0);
            return;
        case 'n':
            align(2);
            // The cast drops the sign extension: -2 becomes 0xFFFE and goes out as FE FF.
            appendLittle(bytes_, static_cast<uint16_t>(value.asSigned()), 2);
            return;
        case 'q':
            align(2);
            appendLittle(bytes_, value.asUnsigned(), 2);
            return;
        case 'i':
            putUint32(static_cast<uint32_t>(value.asSigned()));
            return;
        case 'u':
        case 'h':
            putUint32(static_cast<uint32_t>(value.asUnsigned()));
            return;
        case 'x':
            align(8);
            appendLittle(bytes_, static_cast<uint64_t>(value.asSigned()), 8);
            return;
        case 't':
            align(8);
            appendLittle(bytes_, value.asUnsigned(), 8);
            return;
        case 'd':
            align(8);
            appendLittle(bytes_, std::bit_cast<uint64_t>(value.asDouble()), 8);
            return;
        case 's':
            if (!isValidUtf8(value.asString())) unfit(value, "not valid UTF-8 without NUL");
            putString(value.asString());
            return;
        case 'o':
            if (!isValidObjectPath(value.asString())) unfit(value, "invalid object path");
            putString(value.asString());
            return;
        case 'g':
            validateSignature(value.asString());
            putSignature(value.asString());
            return;
        case 'v': {
            const Value& inner = value.inner();
            validateSingleCompleteType(inner.signature());
            putSignature(inner.signature());
            put(inner, depth + 1);
            return;
        }
        case '(':
            align(8);
            for (const Value& field : value.elements()) put(field, depth + 1);
            return;
        case 'a': {
            // A placeholder, overwritten below. Its offset is kept rather than a pointer, because
            // adding elements may move the string's storage.
            putUint32(0);
            size_t lengthAt = bytes_.size() - 4;
            // This padding is not part of the length, and is written even for an empty array. With
            // one 't' in an array at offset 0, the length field takes bytes 0 to 3, the element
            // starts at 8, and the length is 8.
            align(alignmentOf(value.signature()[1]));
            size_t start = bytes_.size();
            if (value.isDict()) {
                for (const auto& [key, v] : value.entries()) {
                    align(8);
                    // Two levels down: the dict entry counts as one between the array and its key
                    // or value.
                    put(key, depth + 2);
                    put(v, depth + 2);
                }
            } else if (value.isPacked()) {
                putPacked(value, depth);
            } else {
                for (const Value& element : value.elements()) put(element, depth + 1);
            }
            size_t len = bytes_.size() - start;
            if (len > kMaxArrayLength) unfit(value, "array longer than 64 MiB");
            storeLittle32(bytes_.data() + lengthAt, static_cast<uint32_t>(len));
            return;
        }
        default:
            unfit(value, "empty value");
    }
}

void Encoder::putPacked(const Value& value, int depth) {
    const std::string& bytes = value.packed();
    if (bytes.empty()) return;
    // Packed elements do not pass through put, so the depth test they would meet there is made
    // here, once for the whole array.
    if (depth + 1 > detail::kMaxValueDepth) unfit(value, "nested too deeply");
    const char code = value.signature()[1];
    if (code == 'b') {
        // Packed bools take one byte each but four on the wire, so three of them grow the buffer
        // by 12. The caller has already aligned it.
        char* to = grow(0, 4 * bytes.size());
        for (char b : bytes) {
            storeLittle32(to, b != 0 ? 1 : 0);
            to += 4;
        }
        return;
    }
    const size_t width = fixedWireSize(code);
    if (width == 1 || std::endian::native == std::endian::little) {
        bytes_.append(bytes);
        return;
    }
    // Elsewhere each element goes from native to little-endian through its value.
    for (size_t at = 0; at < bytes.size(); at += width) {
        uint64_t v = 0;
        if (width == 2) v = loadWire<uint16_t>(bytes.data() + at, false);
        if (width == 4) v = loadWire<uint32_t>(bytes.data() + at, false);
        if (width == 8) v = loadWire<uint64_t>(bytes.data() + at, false);
        appendLittle(bytes_, v, width);
    }
}

std::string signatureOf(const std::vector<Value>& values) {
    std::string sig;
    for (const Value& v : values) sig += v.signature();
    return sig;
}

}  // namespace dbus

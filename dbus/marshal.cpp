#include "dbus/marshal.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dbus/byte_order.h"
#include "dbus/error.h"
#include "dbus/names.h"
#include "dbus/signature.h"
#include "dbus/wire_cursor.h"

namespace dbus {

namespace detail {

void malformed(std::string_view why) {
    throw Error("malformed D-Bus message: " + std::string(why));
}

void malformed(std::string_view what, std::string_view why) {
    throw Error("malformed D-Bus message: " + std::string(what) + std::string(why));
}

}  // namespace detail

size_t alignmentOf(char code) {
    // A fixed-size basic type is aligned to its own size.
    if (size_t fixed = fixedWireSize(code)) return fixed;
    switch (code) {
        case 's':
        case 'o':
        case 'a':
            return 4;
        case '(':
        case '{':
            return 8;
        default:  // g v
            return 1;
    }
}

namespace {

using detail::malformed;
using detail::WireCursor;

void checkArray(WireCursor& c, std::string_view sig, int depth) {
    uint32_t len = detail::checkArrayStart(c, sig);
    size_t outerEnd = c.limit(c.pos() + len);
    char elementCode = sig[1];
    if (fixedWireSize(elementCode) != 0) {
        detail::checkPacked(c, elementCode, len, depth);
    } else if (elementCode == '{') {
        std::string_view entrySig = sig.substr(1);
        while (!c.atEnd()) detail::checkEntry(c, entrySig, depth + 1);
    } else {
        std::string_view elementSig = sig.substr(1);
        while (!c.atEnd()) detail::checkValue(c, elementSig, depth + 1);
    }
    c.limit(outerEnd);
}

// Variants and structs are checked in functions of their own, for the stack protector (HACKING).
[[gnu::noinline]] void checkVariant(WireCursor& c, int depth) {
    std::string_view innerSig = c.variantSignature();
    detail::checkValue(c, innerSig, depth + 1);
}

[[gnu::noinline]] void checkStruct(WireCursor& c, std::string_view sig, int depth) {
    c.align(8);
    size_t pos = 1;
    while (sig[pos] != ')') {
        size_t len = completeTypeLength(sig, pos);
        detail::checkValue(c, sig.substr(pos, len), depth + 1);
        pos += len;
    }
}

[[noreturn]] void unfit(const Value& v, const char* why) {
    throw Error("cannot encode D-Bus value of type \"" + v.signature() + "\": " + why);
}

}  // namespace

namespace detail {

uint32_t checkArrayStart(WireCursor& c, std::string_view sig) {
    uint32_t len = c.fixed<uint32_t>();
    if (len > kMaxArrayLength) malformed("array longer than 64 MiB");
    c.align(alignmentOf(sig[1]));
    if (len > c.end() - c.pos()) malformed("data ends early");
    return len;
}

// Its bytes are passed over at once, but for booleans and fd indices, whose every element has a
// rule.
void checkPacked(WireCursor& c, char code, uint32_t len, int depth) {
    if (len % fixedWireSize(code) != 0)
        malformed("array length not a multiple of its element size");
    if (len != 0 && depth + 1 > kMaxValueDepth) malformed("values nested too deeply");
    std::string_view raw = c.raw(len);
    if (code == 'b') {
        for (size_t at = 0; at < len; at += 4) {
            if (loadWire<uint32_t>(raw.data() + at, c.swapped()) > 1)
                malformed("boolean other than 0 or 1");
        }
    } else if (code == 'h') {
        for (size_t at = 0; at < len; at += 4) {
            if (loadWire<uint32_t>(raw.data() + at, c.swapped()) >= c.unixFds())
                malformed("unix fd index beyond the fds of the message");
        }
    }
}

void checkEntry(WireCursor& c, std::string_view entrySig, int depth) {
    if (depth > kMaxValueDepth) malformed("values nested too deeply");
    c.align(8);
    if (entrySig.size() == 4 && entrySig[1] == 's' && entrySig[2] == 'v') {
        // Most dictionaries: checkValue's steps for the key and the variant, without dispatch.
        if (depth + 1 > kMaxValueDepth) malformed("values nested too deeply");
        c.string();
        std::string_view inner = c.variantSignature();
        checkValue(c, inner, depth + 2);
        return;
    }
    checkValue(c, entrySig.substr(1, 1), depth + 1);
    checkValue(c, entrySig.substr(2, entrySig.size() - 3), depth + 1);
}

void checkValue(WireCursor& c, std::string_view sig, int depth) {
    if (depth > kMaxValueDepth) malformed("values nested too deeply");
    switch (sig[0]) {
        case 'y':
            c.byte();
            return;
        case 'b':
            c.boolean();
            return;
        case 'n':
        case 'q':
            c.fixed<uint16_t>();
            return;
        case 'i':
        case 'u':
            c.fixed<uint32_t>();
            return;
        case 'x':
        case 't':
        case 'd':
            c.fixed<uint64_t>();
            return;
        case 'h':
            c.fdIndex();
            return;
        case 's':
            c.string();
            return;
        case 'o':
            c.objectPath();
            return;
        case 'g':
            c.signature();
            return;
        case 'v':
            return checkVariant(c, depth);
        case 'a':
            return checkArray(c, sig, depth);
        case '(':
            return checkStruct(c, sig, depth);
        default:
            malformed("unknown type code in signature");
    }
}

}  // namespace detail

void Encoder::align(size_t boundary) {
    size_t next = (bytes_.size() + boundary - 1) & ~(boundary - 1);
    if (next != bytes_.size()) bytes_.resize(next, '\0');
}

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
    if (v.size() > kMaxMessageLength) throw Error("D-Bus string too long");
    auto len = static_cast<uint32_t>(v.size());
    char* p = grow(paddingTo(4), 4 + v.size() + 1);
    storeLittle32(p, len);
    if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
    p[4 + v.size()] = '\0';
}

void Encoder::putSignature(std::string_view v) {
    if (v.size() > kMaxSignatureLength) throw Error("D-Bus signature longer than 255 bytes");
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
            putUint32(0);
            size_t lengthAt = bytes_.size() - 4;
            align(alignmentOf(value.signature()[1]));
            size_t start = bytes_.size();
            if (value.isDict()) {
                for (const auto& [key, v] : value.entries()) {
                    align(8);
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
    if (depth + 1 > detail::kMaxValueDepth) unfit(value, "nested too deeply");
    const char code = value.signature()[1];
    if (code == 'b') {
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

std::string encodeBody(const std::vector<Value>& values) {
    validateSignature(signatureOf(values));
    Encoder e;
    for (const Value& v : values) e.put(v);
    return std::move(e.bytes());
}

void validateBody(std::string_view body, std::string_view signature, ByteOrder order,
                  uint32_t unixFds) {
    validateSignature(signature);
    detail::checkBodyOfValidSignature(body, signature, order, unixFds);
}

void detail::checkBodyOfValidSignature(std::string_view body, std::string_view signature,
                                       ByteOrder order, uint32_t unixFds) {
    WireCursor c(body, order, unixFds);
    size_t pos = 0;
    while (pos < signature.size()) {
        size_t len = completeTypeLength(signature, pos);
        detail::checkValue(c, signature.substr(pos, len), 0);
        pos += len;
    }
    if (c.pos() != body.size()) malformed("bytes left over after the values of the body");
}

}  // namespace dbus

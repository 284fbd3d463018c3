/*
 * Walks the bytes of a message body alongside its signature and throws at the first rule broken.
 * checkReceivedBody cuts the signature into complete types and hands each to checkValue, which
 * reads basic values through the cursor and sends containers to functions that call back into
 * checkValue one level deeper. One WireCursor carries the position and the current end through the
 * whole recursion, so checking a value must leave it just past that value. BodyReader also calls
 * the detail functions one by one, so the order of their steps decides which error a caller sees.
 */
#include "dbus/body_check.h"

#include <string>

#include "dbus/byte_order.h"
#include "dbus/error.h"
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

namespace {

using detail::malformed;
using detail::WireCursor;

void checkArray(WireCursor& c, std::string_view sig, int depth) {
    uint32_t len = detail::checkArrayStart(c, sig);
    // limit() hands back the end it replaces. With the end narrowed to this array, an element
    // cannot take bytes that belong to what follows it; the outer end is put back once the
    // elements are done.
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

// completeTypeLength steps over nested structs whole, so the ')' that stops the loop is this
// struct's own: in "(i(ss)u)" pos goes 1, 2, 6, 7.
[[gnu::noinline]] void checkStruct(WireCursor& c, std::string_view sig, int depth) {
    c.align(8);
    size_t pos = 1;
    while (sig[pos] != ')') {
        size_t len = completeTypeLength(sig, pos);
        detail::checkValue(c, sig.substr(pos, len), depth + 1);
        pos += len;
    }
}

}  // namespace

namespace detail {

uint32_t checkArrayStart(WireCursor& c, std::string_view sig) {
    uint32_t len = c.fixed<uint32_t>();
    if (len > kMaxArrayLength) malformed("array longer than 64 MiB");
    // The length leaves out this padding, so the bytes left are compared only after it. For "ax"
    // at offset 0 the length ends at 4 and the elements start at 8. An empty array is padded too.
    c.align(alignmentOf(sig[1]));
    if (len > c.end() - c.pos()) malformed("data ends early");
    return len;
}

// Its bytes are passed over at once, but for booleans and fd indices, whose every element has a
// rule.
void checkPacked(WireCursor& c, char code, uint32_t len, int depth) {
    // A length of 6 for "ab" would end inside an element. Passing this also keeps the four-byte
    // loads below within raw.
    if (len % fixedWireSize(code) != 0)
        malformed("array length not a multiple of its element size");
    // Elements stand one level below their array. An empty array has none, so it passes even at
    // the deepest level, as it does in checkArray's loops.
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
    // Takes off the brace, the key and the closing brace: "{sas}" has size 5, so the value type is
    // the 2 characters "as".
    checkValue(c, entrySig.substr(2, entrySig.size() - 3), depth + 1);
}

// Needs one complete, validated type, since the container cases index into sig without looking at
// its length. Signed and unsigned codes share a case because any bit pattern is valid for them.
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
        // A '{' met outside an array ends here too, as only checkArray passes dict entries on to
        // checkEntry.
        default:
            malformed("unknown type code in signature");
    }
}

}  // namespace detail

void checkReceivedBody(std::string_view body, std::string_view signature, ByteOrder order,
                       uint32_t unixFds) {
    WireCursor c(body, order, unixFds);
    size_t pos = 0;
    while (pos < signature.size()) {
        size_t len = completeTypeLength(signature, pos);
        detail::checkValue(c, signature.substr(pos, len), 0);
        pos += len;
    }
    // With an empty signature the loop does not run, so only an empty body passes.
    if (c.pos() != body.size()) malformed("bytes left over after the values of the body");
}

}  // namespace dbus

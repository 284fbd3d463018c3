/*
 * Checks D-Bus type signatures and measures the types in them. One recursive parser consumes a
 * complete type and returns the position after it; the two validators differ in whether they
 * repeat it or demand that one type fills the string. Measuring is a lighter scan that relies on a
 * signature validated before.
 */
#include "dbus/signature.h"

#include <string>

#include "dbus/error.h"

namespace dbus {

namespace {

[[noreturn]] void invalid(std::string_view sig, const char* why) {
    throw Error("invalid D-Bus signature \"" + std::string(sig) + "\": " + why);
}

// Passed by value, so what one member opens does not count against its siblings: both arrays in
// "(aiai)" are at array depth 1.
struct Depth {
    int arrays = 0;
    int structs = 0;
    int dictEntries = 0;
};

// Parses one complete type at sig[pos] and returns the position after it.
size_t parseCompleteType(std::string_view sig, size_t pos, Depth depth) {
    if (pos >= sig.size()) invalid(sig, "incomplete type");
    char c = sig[pos];
    if (isBasicType(c) || c == 'v') return pos + 1;
    // Basic types and variants have returned above, so 32 arrays around 32 structs may still hold
    // an "i", but no further container.
    if (depth.arrays + depth.structs + depth.dictEntries >= kMaxTotalNesting)
        invalid(sig, "nested too deeply");
    switch (c) {
        case 'a':
            if (++depth.arrays > kMaxArrayNesting) invalid(sig, "arrays nested too deeply");
            if (pos + 1 < sig.size() && sig[pos + 1] == '{') {
                // A dict entry: exactly a basic key and one value type.
                ++depth.dictEntries;
                if (depth.dictEntries > kMaxStructNesting)
                    invalid(sig, "dict entries nested too deeply");
                if (pos + 2 >= sig.size()) invalid(sig, "incomplete dict entry");
                if (!isBasicType(sig[pos + 2])) invalid(sig, "dict entry key is not a basic type");
                // In "a{sv}" the key is at 2 and the value at 3, so end is 4, the closing brace,
                // and 5 is returned.
                size_t end = parseCompleteType(sig, pos + 3, depth);
                if (end >= sig.size() || sig[end] != '}')
                    invalid(sig, "dict entry needs exactly two types");
                return end + 1;
            }
            return parseCompleteType(sig, pos + 1, depth);
        case '(': {
            if (++depth.structs > kMaxStructNesting) invalid(sig, "structs nested too deeply");
            size_t p = pos + 1;
            // Must be refused here, as the loop below would take "()" as a struct with no members.
            if (p < sig.size() && sig[p] == ')') invalid(sig, "empty struct");
            while (p < sig.size() && sig[p] != ')') p = parseCompleteType(sig, p, depth);
            if (p >= sig.size()) invalid(sig, "unclosed struct");
            return p + 1;
        }
        case '{':
            invalid(sig, "dict entry outside an array");
        default:
            invalid(sig, "unknown type code");
    }
}

}  // namespace

void validateSignature(std::string_view sig) {
    if (sig.size() > kMaxSignatureLength) invalid(sig.substr(0, 16), "longer than 255 bytes");
    size_t pos = 0;
    while (pos < sig.size()) pos = parseCompleteType(sig, pos, Depth{});
}

void validateSingleCompleteType(std::string_view sig) {
    if (sig.size() > kMaxSignatureLength) invalid(sig.substr(0, 16), "longer than 255 bytes");
    if (sig.empty()) invalid(sig, "empty where one type is needed");
    // For "si" the parser stops at 1 while the size is 2, so the second type is noticed.
    if (parseCompleteType(sig, 0, Depth{}) != sig.size())
        invalid(sig, "more than one complete type");
}

size_t completeTypeLength(std::string_view sig, size_t pos) {
    size_t p = pos;
    while (p < sig.size() && sig[p] == 'a') ++p;
    if (p >= sig.size()) invalid(sig, "incomplete type");
    char c = sig[p];
    if (c == '(' || c == '{') {
        // One counter serves both bracket kinds, which is enough once the signature is validated.
        // "a(ii)s" from 0 closes at index 4 and gives 5.
        int open = 0;
        for (; p < sig.size(); ++p) {
            if (sig[p] == '(' || sig[p] == '{') {
                ++open;
            } else if (sig[p] == ')' || sig[p] == '}') {
                if (--open == 0) return p + 1 - pos;
            }
        }
        invalid(sig, "unclosed container");
    }
    if (c == ')' || c == '}') invalid(sig, "unexpected close");
    return p + 1 - pos;
}

}  // namespace dbus

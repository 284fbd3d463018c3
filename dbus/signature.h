#pragma once

#include <cstddef>
#include <string_view>

namespace dbus {

constexpr size_t kMaxSignatureLength = 255;
constexpr int kMaxArrayNesting = 32;
constexpr int kMaxStructNesting = 32;
constexpr int kMaxTotalNesting = 64;

namespace detail {
// Runtime nesting, variants included, is bounded like the static nesting of a signature.
constexpr int kMaxValueDepth = kMaxTotalNesting;
}  // namespace detail

// Throws dbus::Error unless `sig` is a valid signature: a sequence of zero or more complete
// types, at most 255 bytes, dict entries only directly inside arrays with a basic key,
// no empty structs, nesting within the limits above.
void validateSignature(std::string_view sig);

// Same, for exactly one complete type.
void validateSingleCompleteType(std::string_view sig);

// Length in bytes of the complete type that starts at sig[pos]. The signature must already be
// valid (validateSignature); behaviour on invalid input is to throw dbus::Error.
size_t completeTypeLength(std::string_view sig, size_t pos = 0);

// True for y b n q i u x t d h s o g.
constexpr bool isBasicType(char code) {
    switch (code) {
        case 'y':
        case 'b':
        case 'n':
        case 'q':
        case 'i':
        case 'u':
        case 'x':
        case 't':
        case 'd':
        case 'h':
        case 's':
        case 'o':
        case 'g':
            return true;
        default:
            return false;
    }
}

// The bytes one value of a fixed-size basic type takes on the wire (y b n q i u x t d h), which
// is also its alignment; 0 for every other type.
constexpr size_t fixedWireSize(char code) {
    switch (code) {
        case 'y':
            return 1;
        case 'n':
        case 'q':
            return 2;
        case 'b':
        case 'i':
        case 'u':
        case 'h':
            return 4;
        case 'x':
        case 't':
        case 'd':
            return 8;
        default:
            return 0;
    }
}

// The alignment of a value whose type begins with `code`.
constexpr size_t alignmentOf(char code) {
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

}  // namespace dbus

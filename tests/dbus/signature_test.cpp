/*
 * Checks the signature parser from its outermost rule to its smallest: whole signatures, the
 * length limit, exactly one complete type, the length of the type at a given position, and single
 * type codes. Malformed input is expected to raise dbus::Error, while the type-code check answers
 * with a bool.
 */
#include "dbus/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "dbus/error.h"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// n nested structs around an int: "((...(i)...))".
std::string nestedStructs(int n) {
    // Zero gives a bare "i", with no struct at all.
    return repeat("(", n) + "i" + repeat(")", n);
}

TEST(Signature, ValidAndInvalid) {
    struct Case {
        std::string sig;
        bool valid;
    };
    // Arrays and structs may each nest 32 deep, and 64 containers together is the ceiling. The row
    // with "(i)" inside 32 dict arrays has 32 arrays, 32 entries and one struct, 65 in total, so
    // it fails though no single kind exceeds 32.
    const Case cases[] = {
        {"", true},
        {"ybnqiuxtdhsogv", true},
        {"a{sv}", true},
        {"sa{sv}as", true},
        {"a(ii)aai", true},
        {"a{oa{sa{sv}}}", true},
        {"(i(ii))", true},
        {repeat("a", 32) + "i", true},
        {repeat("a", 33) + "i", false},
        {nestedStructs(32), true},
        {nestedStructs(33), false},
        {repeat("a", 32) + nestedStructs(32), true},  // 64 in all
        // Dict entries count toward the total: 32 arrays and 32 entries reach 64.
        {repeat("a{s", 32) + "i" + repeat("}", 32), true},
        {repeat("a{s", 32) + "(i)" + repeat("}", 32), false},
        {"a", false},
        {"aa", false},
        {"()", false},
        {"(i", false},
        {"i)", false},
        {"{sv}", false},   // dict entry outside an array
        {"a{vs}", false},  // key not basic
        {"a{(i)s}", false},
        {"a{s}", false},
        {"a{svs}", false},
        {"a{sv", false},
        {"r", false},  // struct and dict entry codes never appear in signatures
        {"e", false},
        {"z", false},
        {std::string("i\0", 2), false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(dbus::validateSignature(c.sig)) << c.sig;
        } else {
            EXPECT_THROW(dbus::validateSignature(c.sig), dbus::Error) << c.sig;
        }
    }
}

TEST(Signature, LengthLimit) {
    // Each "i" is complete by itself, so nesting plays no part and only the length decides.
    EXPECT_NO_THROW(dbus::validateSignature(std::string(255, 'i')));
    EXPECT_THROW(dbus::validateSignature(std::string(256, 'i')), dbus::Error);
}

TEST(Signature, SingleCompleteType) {
    for (const char* ok : {"i", "as", "a{sv}", "(sa{sv}as)", "v"})
        EXPECT_NO_THROW(dbus::validateSingleCompleteType(ok)) << ok;
    // An empty string is a valid signature but not a type, so it is refused here.
    for (const char* bad : {"", "ii", "asi", "a", "(i"})
        EXPECT_THROW(dbus::validateSingleCompleteType(bad), dbus::Error) << bad;
}

TEST(Signature, CompleteTypeLength) {
    struct Case {
        const char* sig;
        size_t pos;
        size_t length;
    };
    // The result is a length, not an end position: in "sa{sv}as" the type at 1 is "a{sv}", giving
    // 5, and the next type starts at 1 + 5 = 6.
    const Case cases[] = {
        {"i", 0, 1},        {"sa{sv}as", 0, 1},      {"sa{sv}as", 1, 5},  {"sa{sv}as", 6, 2},
        {"(i(ii))s", 0, 7}, {"aa(ia{s(y)})", 0, 12}, {"a{s(ii)}v", 0, 8}, {"a{s(ii)}v", 8, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dbus::completeTypeLength(c.sig, c.pos), c.length) << c.sig << " at " << c.pos;
    // An array without an element type and an unclosed struct have no length to report.
    EXPECT_THROW(dbus::completeTypeLength("aa"), dbus::Error);
    EXPECT_THROW(dbus::completeTypeLength("(ii"), dbus::Error);
}

TEST(Signature, BasicTypes) {
    for (char c : std::string("ybnqiuxtdhsog")) EXPECT_TRUE(dbus::isBasicType(c)) << c;
    // A variant is a single code yet not basic, which is why "a{vs}" is refused above.
    for (char c : std::string("va({)}r")) EXPECT_FALSE(dbus::isBasicType(c)) << c;
}

}  // namespace

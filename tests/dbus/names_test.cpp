/*
 * Holds the checks on D-Bus names, object paths and UTF-8 text, and the splitter of dotted names,
 * against tables of examples. Each validity table goes with its checker to checkAll, which
 * compares the checker's verdict with the one the row expects and carries on after a mismatch. The
 * splitter answers with a pair or nothing instead of a bool, so it has a loop of its own. The
 * tests share no state, so a new case is just one more row.
 */
#include "dbus/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

struct NameCase {
    // Owned and counted rather than a C string, so that a row can hold a NUL: std::string("a\0b",
    // 3) keeps all three bytes, where the bare literal would end at the NUL and test just "a".
    std::string text;
    bool valid;
};

void checkAll(bool (*check)(std::string_view), const std::vector<NameCase>& cases) {
    // EXPECT, not ASSERT, so one wrong verdict does not hide the rows after it; the quotes make an
    // empty text visible in the failure message.
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Names, ObjectPaths) {
    // The root "/" is the one path here that may end in a slash: "/org/", "//" and "/org//mpris"
    // fail because an element would be empty. The last row's two bytes above ASCII are good UTF-8,
    // yet not allowed in a path.
    checkAll(dbus::isValidObjectPath, {
                                          {"/", true},
                                          {"/org/mpris/MediaPlayer2", true},
                                          {"/a_b/C9/_", true},
                                          {"", false},
                                          {"org/mpris", false},
                                          {"/org/", false},
                                          {"/org//mpris", false},
                                          {"//", false},
                                          {"/org/mpris-x", false},
                                          {"/org.mpris", false},
                                          {"/caf\xc3\xa9", false},
                                      });
}

TEST(Names, InterfaceAndErrorNames) {
    // 2 + 253 = 255 bytes, the longest name accepted; the row that appends one more "b" has 256
    // and must fail.
    std::string longest = "a." + std::string(253, 'b');
    // No element may begin with a digit, but an underscore in front is enough: "_7_zip" passes
    // where "7zip" fails. At least one dot is needed, so "org" alone fails.
    checkAll(dbus::isValidInterfaceName, {
                                             {"org.freedesktop.DBus", true},
                                             {"org._7_zip.Plugin", true},
                                             {"a.b", true},
                                             {longest, true},
                                             {longest + "b", false},
                                             {"org", false},
                                             {"", false},
                                             {".org.x", false},
                                             {"org.x.", false},
                                             {"org..x", false},
                                             {"org.7zip", false},
                                             {"org.my-app", false},
                                             {":1.42", false},
                                         });
}

TEST(Names, MemberNames) {
    // A member is a single element, so here a dot is an error rather than a requirement. The
    // length limit is 255 bytes again, tried from both sides.
    checkAll(dbus::isValidMemberName, {
                                          {"Get", true},
                                          {"_x9", true},
                                          {std::string(255, 'M'), true},
                                          {std::string(256, 'M'), false},
                                          {"", false},
                                          {"9Get", false},
                                          {"Get.All", false},
                                          {"Get-All", false},
                                      });
}

TEST(Names, BusNames) {
    std::string longest = "a." + std::string(253, 'b');
    // Looser than interface names in two ways: a hyphen may stand in an element, and after a
    // leading colon an element may begin with a digit, so ":1.42" passes while "org.7zip" still
    // fails. The colon counts towards the length: ":1." and 252 digits make 255 bytes. The colon
    // form needs a dot too, hence ":1" fails.
    checkAll(dbus::isValidBusName, {
                                       {"org.freedesktop.DBus", true},
                                       {"org.mpris.MediaPlayer2.vlc.instance1234", true},
                                       {"org.my-app.Player", true},
                                       {":1.42", true},
                                       {":1.0.7", true},
                                       {longest, true},
                                       {longest + "b", false},
                                       {":1." + std::string(252, '9'), true},
                                       {":1." + std::string(253, '9'), false},
                                       {"org", false},
                                       {":1", false},
                                       {"org.7zip", false},
                                       {".org.x", false},
                                       {"org..x", false},
                                       {"org.x.", false},
                                       {"", false},
                                       {":", false},
                                       {"org.x/y", false},
                                   });
}

TEST(Names, Utf8) {
    // Some literals are split after \x96 because a hex escape runs on through every hex digit that
    // follows: "\x96A" would be one escape, not a byte and a letter. Among the longer rows, the
    // NUL sits at offset 10, inside the second eight bytes, and the stray \x80 at offset 8, in the
    // remainder after the first eight, so both ways of scanning are tried.
    checkAll(dbus::isValidUtf8, {
                                    {"", true},
                                    {"plain ascii", true},
                                    {"caf\xc3\xa9 \xe2\x96\xb6 \xf0\x9f\x8e\xb5", true},
                                    {"\xef\xbf\xbe", true},           // U+FFFE, a noncharacter
                                    {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
                                    {std::string("a\0b", 3), false},  // embedded NUL
                                    {"\xc0\xaf", false},              // overlong '/'
                                    {"\xe0\x80\xaf", false},          // overlong, 3 bytes
                                    {"\xed\xa0\x80", false},          // surrogate U+D800
                                    {"\xf4\x90\x80\x80", false},      // above U+10FFFF
                                    {"\x80", false},                  // stray continuation
                                    {"\xe2\x96", false},              // cut short
                                    {"\xe2\x96"
                                     "A",
                                     false},  // cut short before ASCII
                                    {"\xff", false},
                                    // Longer texts, which are checked eight bytes at a time.
                                    {"0123456789abcdef\xc3\xa9xyz", true},
                                    {std::string("0123456789\0bcdef", 16), false},
                                    {"01234567\x80", false},
                                    {"0123456789a\xe2\x96"
                                     "bcdefgh",
                                     false},
                                    {std::string(1000, 'x') + "\xed\xbf\xbf", false},
                                });
}

// The one splitter of "interface.member": at the last dot, with neither side empty.
TEST(Names, SplitAtLastDot) {
    using Split = std::optional<std::pair<std::string_view, std::string_view>>;
    // An empty optional marks a text with no dot or with nothing on one side of it. In the first
    // row the earlier dots stay in the left half.
    const std::pair<std::string_view, Split> cases[] = {
        {"org.mpris.MediaPlayer2.Player.Metadata",
         std::pair{"org.mpris.MediaPlayer2.Player", "Metadata"}},
        {"a.b", std::pair{"a", "b"}},
        {"NoDot", std::nullopt},
        {".b", std::nullopt},
        {"a.", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    // Equality of the views is by their characters, not by where they point, so literals can serve
    // as the expected halves.
    for (const auto& [name, split] : cases) EXPECT_EQ(dbus::splitAtLastDot(name), split) << name;
}

}  // namespace

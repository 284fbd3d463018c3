#include "status_line.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "dbus/names.h"
#include "player.h"

namespace {

constexpr std::string_view kPlayingGlyph = "\xEF\xA3\xA3";  // U+F8E3
constexpr std::string_view kPausedGlyph = "\xE2\x96\xB6";   // U+25B6

// The escape of each ASCII byte, or empty when the byte is written as it is.
constexpr std::array<std::string_view, 128> MakeAsciiEscapes() {
    std::array<std::string_view, 128> escapes{};
    constexpr std::string_view kControl[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\u0008", "\\t",     "\\n",     "\\u000b", "\\u000c", "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    for (int c = 0; c < 32; ++c) escapes[c] = kControl[c];
    escapes['"'] = "\\\"";
    escapes['\\'] = "\\\\";
    escapes['<'] = "\\u003c";
    escapes['>'] = "\\u003e";
    escapes['&'] = "\\u0026";
    return escapes;
}
constexpr std::array<std::string_view, 128> kAsciiEscapes = MakeAsciiEscapes();

// True when none of the 8 bytes of w needs a look: each is ASCII from 0x20 up and none of
// " \ < > & (word-at-a-time tests: a byte below n, a byte equal to zero).
bool Plain8(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    const auto zeroIn = [](uint64_t v) { return (v - kOnes) & ~v; };
    const uint64_t below20 = (w - 0x20 * kOnes) & ~w;
    const uint64_t quoteOrAmp = zeroIn((w | 0x04 * kOnes) ^ 0x26 * kOnes);  // 0x22 0x26
    const uint64_t angle = zeroIn((w | 0x02 * kOnes) ^ 0x3E * kOnes);       // 0x3c 0x3e
    const uint64_t backslash = zeroIn(w ^ 0x5C * kOnes);
    return ((w | below20 | quoteOrAmp | angle | backslash) & kHighs) == 0;
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view text) {
    size_t run = 0;  // start of the bytes not yet appended, all to be written unchanged
    size_t pos = 0;
    while (pos < text.size()) {
        // Most text needs no escape: passed over eight bytes at a time.
        while (text.size() - pos >= 8) {
            uint64_t w;
            std::memcpy(&w, text.data() + pos, 8);
            if (!Plain8(w)) break;
            pos += 8;
        }
        if (pos == text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            if (kAsciiEscapes[c].empty()) {
                ++pos;
                continue;
            }
            out.append(text.substr(run, pos - run));
            out.append(kAsciiEscapes[c]);
            run = ++pos;
            continue;
        }
        const size_t length = dbus::wellFormedUtf8Length(text, pos);
        if (length == 0) {
            out.append(text.substr(run, pos - run));
            out.append("\\ufffd");
            run = ++pos;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript; escape them.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[pos + 2]) & 0xFE) == 0xA8) {
            out.append(text.substr(run, pos - run));
            out.append(text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            pos += 3;
            run = pos;
            continue;
        }
        pos += length;
    }
    out.append(text.substr(run, pos - run));
}

namespace {

// The status line of `p` appended to `out`.
void AppendStatusLine(std::string& out, const Player& p) {
    // The object {"class", "text", "tooltip"} (its members in byte order) composed in one string,
    // the formats "%s %s - %s - %s" and "%s\nby %s\nfrom %s\n(%s)" filled as it goes: each field
    // is escaped on its own, which gives the bytes of escaping the filled format whole, since
    // every field stands between ASCII separators and no UTF-8 sequence spans an ASCII byte. The
    // artist, album and title are escaped once, in the text, and copied from there into the
    // tooltip.
    const size_t start = out.size();
    out.reserve(start + 64 + p.artist.size() + p.album.size() + p.title.size() +
                (p.artist.size() + p.album.size() + p.title.size() + p.playerName.size()) / 8 +
                p.playerName.size());
    out += p.playing ? R"({"class":"playing","text":")" : R"({"class":"paused","text":")";
    out += p.playing ? kPlayingGlyph : kPausedGlyph;
    out += ' ';
    const size_t artistAt = out.size();
    AppendJsonText(out, p.artist);
    const size_t artistLength = out.size() - artistAt;
    out += " - ";
    const size_t albumAt = out.size();
    AppendJsonText(out, p.album);
    const size_t albumLength = out.size() - albumAt;
    out += " - ";
    const size_t titleAt = out.size();
    AppendJsonText(out, p.title);
    const size_t titleLength = out.size() - titleAt;
    // Room for the copies first, so that each is taken from bytes that stay where they are.
    out.reserve(out.size() + 40 + titleLength + artistLength + albumLength + p.playerName.size() +
                p.playerName.size() / 8);
    out += R"(","tooltip":")";
    out.append(out, titleAt, titleLength);
    out += R"(\nby )";
    out.append(out, artistAt, artistLength);
    out += R"(\nfrom )";
    out.append(out, albumAt, albumLength);
    out += "\\n(";
    AppendJsonText(out, p.playerName);
    out += ")\"}";
}

}  // namespace

std::string Player::JSON() const {
    StatusLine writer;
    std::string_view line = writer.Of(*this);
    line.remove_suffix(1);  // its newline
    return std::string(line);
}

std::string_view StatusLine::Of(const Player& player) {
    line_.clear();
    AppendStatusLine(line_, player);
    line_.push_back('\n');
    // The room of a huge line is given back once the lines are small again.
    if (line_.capacity() > 4 * line_.size() + 4096) line_.shrink_to_fit();
    return line_;
}

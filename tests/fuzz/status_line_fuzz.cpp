// The status line from any bytes in the player's fields. The line must be one line of well-formed
// UTF-8, and a strict JSON parser written here, independent of the escaper, must read back
// exactly the three members with the texts the fields give, each byte that starts no
// well-formed UTF-8 sequence replaced by U+FFFD; the writer the program keeps must give the same
// line and its newline after another line. The same for AppendJsonString on the whole input.
//
// Input: fields separated by 0x00 0x00 (title, artist, album, player name); the last byte's
// bit 0 is `playing`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../json_string.h"
#include "player.h"
#include "status_line.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line = {}) {
    std::fprintf(stderr, "status line fuzz: %s\n%.*s\n", what, static_cast<int>(line.size()),
                 line.data());
    std::abort();
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the UTF-8 scalar value at text[pos] by its bit pattern and checks that it is the
// shortest form, no surrogate and at most U+10FFFF. Returns its length, 0 when ill-formed.
size_t scalarAt(std::string_view text, size_t pos, uint32_t* cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char b0 = byte(0);
    size_t n;
    uint32_t v;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, v = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, v = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, v = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() - pos < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        v = v << 6 | (byte(k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// What the reader must get back: the text with every byte that starts no well-formed sequence
// replaced by U+FFFD.
std::string expectedText(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        uint32_t cp;
        size_t n = scalarAt(text, pos, &cp);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++pos;
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

// A strict reader of JSON strings (RFC 8259) that also holds the writer to its promises: no raw
// byte below 0x20, no raw < > & U+2028 U+2029, \u escapes only in lower case and only where a
// short escape does not exist.
class Reader {
  public:
    explicit Reader(std::string_view line) : s_(line) {}

    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool atEnd() const { return pos_ == s_.size(); }

    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) return std::nullopt;
            const unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                if (!escape(out)) return std::nullopt;
                continue;
            }
            uint32_t cp;
            const size_t n = scalarAt(s_, pos_, &cp);
            if (n == 0) fail("raw ill-formed UTF-8 in the line", s_);
            if (cp < 0x20) fail("raw control byte in the line", s_);
            if (cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029)
                fail("raw character that must be escaped", s_);
            out.append(s_.substr(pos_, n));
            pos_ += n;
        }
    }

  private:
    bool escape(std::string& out) {
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case '/':
            case 'b':
            case 'f':
                fail("escape the writer does not use", s_);
            case 'u':
                break;
            default:
                return false;
        }
        std::optional<uint32_t> cp = hex4();
        if (!cp) return false;
        if (*cp >= 0xD800 && *cp <= 0xDFFF) fail("surrogate escape (never needed)", s_);
        const bool allowed = (*cp < 0x20 && *cp != '\n' && *cp != '\r' && *cp != '\t') ||
                             *cp == '<' || *cp == '>' || *cp == '&' || *cp == 0x2028 ||
                             *cp == 0x2029 || *cp == 0xFFFD;
        if (!allowed) fail("\\u escape for a character that needs none", s_);
        appendUtf8(out, *cp);
        return true;
    }

    std::optional<uint32_t> hex4() {
        if (s_.size() - pos_ < 4) return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[pos_++];
            if (h >= '0' && h <= '9') {
                v = v << 4 | static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v = v << 4 | static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                fail("upper-case hex digit in an escape", s_);
            } else {
                return std::nullopt;
            }
        }
        return v;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

std::string readOneString(std::string_view json) {
    Reader r(json);
    std::optional<std::string> s = r.string();
    if (!s || !r.atEnd()) fail("AppendJsonString wrote no single JSON string", json);
    return *s;
}

void checkLine(const Player& p) {
    const std::string line = p.JSON();
    // The program writes it through a writer it keeps: the same bytes and the newline, whatever
    // line came before.
    Player before = p;
    before.title += p.artist + "\"&";
    before.playing = !p.playing;
    StatusLine writer;
    writer.Of(before);
    if (writer.Of(p) != line + "\n") fail("the kept writer gives another line", line);
    Reader r(line);
    if (!r.eat('{')) fail("line does not start with {", line);
    std::vector<std::pair<std::string, std::string>> members;
    do {
        std::optional<std::string> name = r.string();
        if (!name || !r.eat(':')) fail("member name", line);
        std::optional<std::string> value = r.string();
        if (!value) fail("member value", line);
        members.emplace_back(*name, *value);
    } while (r.eat(','));
    if (!r.eat('}') || !r.atEnd()) fail("line does not end with }", line);

    const std::string glyph = p.playing ? "\xEF\xA3\xA3" : "\xE2\x96\xB6";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"class", p.playing ? "playing" : "paused"},
        {"text", expectedText(glyph + " " + p.artist + " - " + p.album + " - " + p.title)},
        {"tooltip", expectedText(p.title + "\nby " + p.artist + "\nfrom " + p.album + "\n(" +
                                 p.playerName + ")")},
    };
    if (members != expected) fail("line does not read back to the fields", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string quoted;
    AppendJsonString(quoted, input);
    if (readOneString(quoted) != expectedText(input)) fail("string does not read back", quoted);

    std::vector<std::string> fields;
    for (size_t pos = 0;;) {
        size_t end = input.find(std::string_view("\0\0", 2), pos);
        if (end == std::string_view::npos || fields.size() == 3) {
            fields.emplace_back(input.substr(pos));
            break;
        }
        fields.emplace_back(input.substr(pos, end - pos));
        pos = end + 2;
    }
    fields.resize(4);
    Player p(dbus::BusObject(nullptr, "org.mpris.MediaPlayer2.fuzz", "/org/mpris/MediaPlayer2"),
             fields[3]);
    p.title = fields[0];
    p.artist = fields[1];
    p.album = fields[2];
    p.playing = size > 0 && (data[size - 1] & 1);
    checkLine(p);
    return 0;
}

#include "status_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "harness/build_config.h"
#include "json_string.h"
#include "player.h"

namespace {

using namespace std::string_literals;

Player MakePlayer(bool playing, std::string title, std::string artist, std::string album,
                  std::string name) {
    Player p(dbus::BusObject(nullptr, "org.mpris.MediaPlayer2." + name, "/org/mpris/MediaPlayer2"),
             name);
    p.playing = playing;
    p.title = std::move(title);
    p.artist = std::move(artist);
    p.album = std::move(album);
    return p;
}

// Fields to the whole line, byte for byte: both glyphs, empty fields, and fields full of
// printf directives, which must come out as they are.
TEST(StatusLine, FieldsToLine) {
    struct Case {
        const char* name;
        bool playing;
        const char *title, *artist, *album, *player;
        std::string line;
    };
    const Case cases[] = {
        {"paused", false, "Opening Track", "The Examples", "Test Pressing", "demo",
         "{\"class\":\"paused\",\"text\":\"\xE2\x96\xB6"
         " The Examples - Test Pressing - Opening Track\",\"tooltip\":\"Opening Track\\nby The "
         "Examples\\nfrom Test Pressing\\n(demo)\"}"},
        {"playing", true, "Opening Track", "The Examples", "Test Pressing", "demo",
         "{\"class\":\"playing\",\"text\":\"\xEF\xA3\xA3"
         " The Examples - Test Pressing - Opening Track\",\"tooltip\":\"Opening Track\\nby The "
         "Examples\\nfrom Test Pressing\\n(demo)\"}"},
        {"empty fields", false, "", "", "", "demo",
         "{\"class\":\"paused\",\"text\":\"\xE2\x96\xB6  -  - \","
         "\"tooltip\":\"\\nby \\nfrom \\n(demo)\"}"},
        {"fields are arguments, never formats", true, "100% %s\nnext", "%s%s", "%d %", "a%sb",
         "{\"class\":\"playing\",\"text\":\"\xEF\xA3\xA3"
         " %s%s - %d % - 100% %s\\nnext\","
         "\"tooltip\":\"100% %s\\nnext\\nby %s%s\\nfrom %d %\\n(a%sb)\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakePlayer(c.playing, c.title, c.artist, c.album, c.player).JSON(), c.line)
            << c.name;
    }
}

// The writer the program keeps: each line is the record's, with its newline, whatever lines its
// buffer held before (longer ones, escaped ones, a huge one).
TEST(StatusLine, AKeptWriterGivesEachLineAfresh) {
    const std::string huge(64 << 10, '&');
    const Player records[] = {
        MakePlayer(true, "Opening Track", "The Examples", "Test Pressing", "demo"),
        MakePlayer(false, huge, "\"<A>\"\n", "\xE2\x96", "x"),
        MakePlayer(false, "", "", "", "demo"),
        MakePlayer(true, "T\xE2\x80\xA8", "A & B", "\x01", "tune.instance7"),
    };
    StatusLine writer;
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < std::size(records); ++k) {
            // Compared whole, not printed: one line is hundreds of kilobytes.
            EXPECT_TRUE(writer.Of(records[k]) == records[k].JSON() + "\n") << "record " << k;
        }
    }
}

struct EscapeCase {
    std::string in;
    std::string out;  // between the quotes
};

TEST(AppendJsonString, EscapingTable) {
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\0\x01\x08\x0b\x0c\x0e\x1b\x1f"s,
         "\\u0000\\u0001\\u0008\\u000b\\u000c\\u000e\\u001b\\u001f"},
        {"Salt & Pepper <b>", "Salt \\u0026 Pepper \\u003cb\\u003e"},
        {" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~\x7f", " !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~\x7f"},
        // Well-formed UTF-8 stays raw, at each end of each length range.
        {"\xC2\x80\xC3\xA9\xDF\xBF", "\xC2\x80\xC3\xA9\xDF\xBF"},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF",
         "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        // Line and paragraph separators are escaped; their neighbours are not.
        {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        // Ill-formed: one replacement per byte at which no well-formed sequence begins.
        {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong
        {"\xC1\xBF", "\\ufffd\\ufffd"},                        // overlong
        {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},             // overlong
        {"\xE0\x9F\xBF", "\\ufffd\\ufffd\\ufffd"},             // overlong
        {"\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong
        {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
        {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},             // surrogate
        {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        {"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        {"\xFE\xFF", "\\ufffd\\ufffd"},                        // never in UTF-8
        {"A\x80"
         "B\xBF",
         "A\\ufffdB\\ufffd"},  // stray continuation
        {"\xE2\x96"
         "A",
         "\\ufffd\\ufffdA"},  // cut short
        {"\xF0\x9F\x98"
         "A",
         "\\ufffd\\ufffd\\ufffdA"},           // cut short
        {"x\xE2\x96", "x\\ufffd\\ufffd"},     // cut short by the end
        {"\xC3", "\\ufffd"},                  // cut short by the end
        {"\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},  // decoding resumes at the next byte
        {"\xE2\x80\xE2\x80\xA8", "\\ufffd\\ufffd\\u2028"},
    };
    for (const EscapeCase& c : cases) {
        std::string out = "x";
        AppendJsonString(out, c.in);
        EXPECT_EQ(out, "x\"" + c.out + "\"") << "input of " << c.in.size() << " bytes";
    }
}

// Long text is passed over a word at a time until something needs an escape: each byte that
// does, at every place in a run of plain text, comes out as it does alone.
TEST(AppendJsonString, AByteInALongRunIsEscapedAsAlone) {
    const std::string plain = "The Examples play 20 songs";
    for (const std::string special : {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                      "\xE2\x80\xA8", "\xFF", "%"}) {
        std::string alone;
        AppendJsonText(alone, special);
        for (size_t at = 0; at <= plain.size(); ++at) {
            std::string out;
            AppendJsonText(out, plain.substr(0, at) + special + plain.substr(at));
            EXPECT_EQ(out, plain.substr(0, at) + alone + plain.substr(at)) << "at " << at;
        }
    }
}

// Random fields, mostly nasty; every line must be one line of well-formed UTF-8 that a strict
// JSON parser takes, and where the fields were well-formed its tooltip must decode to them.
TEST(StatusLine, AnyBytesGiveOneLineOfValidJson) {
    std::mt19937 rng(20261221);
    const std::vector<std::string> pieces = {"a",
                                             " ",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\x01",
                                             "\x1f",
                                             "<",
                                             "&",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xA9",
                                             "\xF0\x9F\x98\x80",
                                             "\xEF\xBF\xBD",
                                             "%s"};
    const auto randomText = [&](bool wellFormed) {
        std::string s;
        const int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) {
            if (wellFormed || rng() % 2) {
                s += pieces[rng() % pieces.size()];
            } else {
                s += static_cast<char>(rng() % 256);
            }
        }
        return s;
    };

    // Per record: its line, then the hex of the tooltip it must decode to, or "-".
    std::string input;
    for (int trial = 0; trial < 400; ++trial) {
        const bool wellFormed = trial % 2 == 0;
        Player p = MakePlayer(trial % 3 == 0, randomText(wellFormed), randomText(wellFormed),
                              randomText(wellFormed), randomText(wellFormed));
        const std::string line = p.JSON();
        for (unsigned char c : line) ASSERT_GE(c, 0x20) << line;
        input += line + "\n";
        if (wellFormed) {
            const std::string tooltip =
                p.title + "\nby " + p.artist + "\nfrom " + p.album + "\n(" + p.playerName + ")";
            for (unsigned char c : tooltip) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                input += hex;
            }
            input += "\n";
        } else {
            input += "-\n";
        }
    }

    // Double quotes only: the script goes to the shell between single quotes.
    const std::string script =
        "import json,sys\n"
        "lines=sys.stdin.buffer.read().split(b\"\\n\")\n"
        "n=0\n"
        "for i in range(0,len(lines)-1,2):\n"
        "    obj=json.loads(lines[i].decode(\"utf-8\"))\n"
        "    assert list(obj)==[\"class\",\"text\",\"tooltip\"], lines[i]\n"
        "    assert all(type(v) is str for v in obj.values()), lines[i]\n"
        "    if lines[i+1]!=b\"-\":\n"
        "        assert obj[\"tooltip\"].encode(\"utf-8\")==bytes.fromhex(lines[i+1].decode()), "
        "lines[i]\n"
        "    n+=1\n"
        "assert n==400, n\n";
    ASSERT_EQ(script.find('\''), std::string::npos);
    // The parser is bounded in time: timeout(1) kills it by pid if it hangs.
    const std::string command = std::string(harness::config::kTimeout) + " -k 5 60 " +
                                harness::config::kPython + " -c '" + script + "'";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), pipe), input.size());
    EXPECT_EQ(pclose(pipe), 0);
}

}  // namespace

#pragma once

#include <string>
#include <string_view>

struct Player;

// Appends `text` as a JSON string (quotes included) with the escaping the status bar is promised:
// \" \\ \n \r \t, other control bytes as \u00xx (lower case), < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, every byte that starts no well-formed UTF-8 sequence as \ufffd, and
// all other UTF-8 raw.
void AppendJsonString(std::string& out, std::string_view text);
// The same without the quotes: what goes between them.
void AppendJsonText(std::string& out, std::string_view text);

// The status line of `player` (Player::JSON) appended to `out`, each field escaped once.
void AppendStatusLine(std::string& out, const Player& player);

// Writes status lines into one buffer that it keeps from line to line, so that a line costs no
// allocation once the buffer has grown to the lines' size (it shrinks again after a huge one).
class StatusLine {
  public:
    // The status line of `player` and its newline: valid until the next call.
    std::string_view Of(const Player& player);

  private:
    std::string line_;
};

#pragma once

#include <string>
#include <string_view>

struct Player;

// Appends what goes between the quotes of `text` as a JSON string, with the escaping the status
// bar is promised: \" \\ \n \r \t, other control bytes as \u00xx (lower case), < > & as \u003c
// \u003e \u0026, U+2028 and U+2029 escaped, every byte that starts no well-formed UTF-8 sequence
// as \ufffd, and all other UTF-8 raw.
void AppendJsonText(std::string& out, std::string_view text);

// The one writer of status lines (Player::JSON is a line of it without the newline). Writes them
// into one buffer that it keeps from line to line, so that a line costs no
// allocation once the buffer has grown to the lines' size (it shrinks again after a huge one).
class StatusLine {
  public:
    // The status line of `player` and its newline, each field escaped once: valid until the next
    // call.
    std::string_view Of(const Player& player);

  private:
    std::string line_;
};

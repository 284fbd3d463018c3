#pragma once

#include <map>
#include <string>
#include <string_view>

// Appends `text` as a JSON string (quotes included) with the escaping the status bar is promised:
// \" \\ \n \r \t, other control bytes as \u00xx (lower case), < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, every byte that starts no well-formed UTF-8 sequence as \ufffd, and
// all other UTF-8 raw.
void AppendJsonString(std::string& out, std::string_view text);

// A JSON object of string members in ascending byte order of their names, with no whitespace.
std::string JsonObject(const std::map<std::string, std::string>& members);

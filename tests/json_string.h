#pragma once

// Test helper: a whole JSON string, quotes included, from the escaper the status line uses.

#include <string>
#include <string_view>

#include "status_line.h"

inline void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    AppendJsonText(out, text);
    out.push_back('"');
}

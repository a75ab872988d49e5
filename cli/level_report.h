// How the command-line tool shows the levels of its demos.
#pragma once

#include <string>
#include <vector>

#include "quorlan.h"

// The level table: one row per level with map, demo name, time ("-"),
// length ("-"), finish ("-"), kills and secrets ("-"), and the demo file it
// came from when withFile is set; a last line "Total" gives the number of
// levels with a finish, the sum of their finishes, kills and secrets.
std::string LevelTable(const std::vector<LevelRow>& rows, bool withFile);

// The level list as a JSON array of {"map", "demo", "time", "length"}
// objects (length in seconds, null when unknown), then "finish" (seconds or
// null), "kills", "total_kills", "secrets", "total_secrets" (integers or
// null) and "player" (or null), each with "file" too when withFile is set.
// Every byte of a text from a demo becomes the code point of the same value
// (U+0000 to U+00FF); a file name is taken as UTF-8, each byte that is no
// UTF-8 becoming U+FFFD.
std::string LevelJson(const std::vector<LevelRow>& rows, bool withFile, bool withDropped = false);

// A text byte string as UTF-8, each byte taken as the code point of its value.
std::string BytesAsUtf8(const std::string& text);

// A UTF-8 text as a line or table cell shows it: control characters
// (U+0000 to U+001F, U+007F to U+009F) and bytes that are no UTF-8 as \xNN.
std::string Shown(const std::string& text);

// How the command-line tool shows the levels of a demo and its failures.
#pragma once

#include <cstdint>
#include <string>

#include "conversion.h"

// A level's length as minutes, seconds and tenths ("1:23.5"), "-" when
// it has none.
std::string LengthText(const LevelSegment& segment);

// The level table: one row per segment with map, demo name, time ("-") and
// length ("-").
std::string LevelTable(const SegmentTable* segments, int count);

// The level list as a JSON array of {"map", "demo", "time", "length"}
// objects (length in seconds, null when unknown); every text byte becomes
// the code point of the same value (U+0000 to U+00FF).
std::string LevelJson(const SegmentTable* segments, int count);

// A text byte string as UTF-8, each byte taken as the code point of its value.
std::string BytesAsUtf8(const char* text);

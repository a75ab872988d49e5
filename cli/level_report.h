// How the command-line tool shows the levels of a demo and its failures.
#pragma once

#include <cstdint>
#include <string>

#include "quorlan.h"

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

// What a user can act on for a failed read ("malformed block at byte ...").
std::string ReadFailureReason(int result, int64_t failOffset, int64_t fileSize,
                              const std::string& systemReason, const DemoProtocol& protocol);

// Added to a failed read's reason when salvaging would convert the levels
// in front of the damaged block.
constexpr char kSalvageHint[] = " (--salvage converts the levels before it)";

// What salvaging a damaged demo kept: where the damaged block starts, why it
// is damaged (the file ends inside it, failOffset at or past fileSize, or it
// is malformed), how many levels were converted and the demo name of the
// last, which ends where the damaged block starts (the damage may have cut
// it short, or lie in the first block of the level after it).
std::string SalvageWarning(int64_t damagedAt, int64_t failOffset, int64_t fileSize, int levels,
                           const std::string& lastDemo);

// What a user can act on for a failed split.
std::string SplitFailureReason(int result);

// What a user can act on for a failed save.
std::string SaveFailureReason(int result, const std::string& systemReason);

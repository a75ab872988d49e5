// The texts a user reads for a failure: each stage's result with its reason.
#pragma once

#include <cstdint>
#include <string>

#include "conversion.h"
#include "payload_rules.h"
#include "results.h"

// What made a block malformed, as a failure line says it after the offset
// ("svc_sound runs past the block"); empty when the protocol notes nothing.
std::string MalformedBlockReason(const DemoProtocol& protocol);

// What a user can act on for a failed read ("malformed block at byte ...").
std::string ReadFailureReason(ReadResult result, int64_t failOffset, int64_t fileSize,
                              const std::string& systemReason, const DemoProtocol& protocol);

// Added to a failed read's reason when salvaging would convert the levels
// in front of the damaged block.
constexpr char kSalvageHint[] = " (--salvage converts the levels before it)";

// What salvaging a damaged demo kept: where the damaged block starts, why it
// is damaged (the file ends inside it, or it is malformed), how many levels
// were converted and the demo name of the last, which ends where the damaged
// block starts (the damage cut it short, or lies in the first block of the
// level after it).
std::string SalvageWarning(const SalvagedDemo& salvaged, const std::string& lastDemo);

// What a user can act on for a failed split.
std::string SplitFailureReason(SplitResult result);

// What a user can act on for a failed save.
std::string SaveFailureReason(PakResult result, const std::string& systemReason);

// What a user can act on for a level demo's file that failed a save to a
// folder (a name taken there included).
std::string LevelFileFailureReason(PakResult result, const std::string& systemReason);

// Stage 2, the splitter: where a level starts, its map, and its unique
// demo name.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "demo_record.h"
#include "results.h"

// True when the block, its messages at hand (BlockMessages), starts a level
// (a server-info among its first three messages); the level's map name then
// goes into mapName (kDemoStringBuffer bytes).
bool FindLevelMapName(const DemoBlock* block, char* mapName);

// True when the block, which starts a level, begins it with FTE's
// extensions: its server-info starts with FTE's prefix ("FTE2" or "FTEX").
bool LevelHasFteExtensions(const DemoBlock* block);

// The demo names given so far, for naming segments one after another.
struct TakenNames {
    std::unordered_set<std::string> names;  // ASCII letters in lower case
    // For each safe map name (in lower case) whose plain name is taken, the
    // suffix to try first: every smaller one is taken, and names once taken
    // stay taken.
    std::unordered_map<std::string, int> firstSuffixToTry;
};

// Gives a segment (its map name set) a demo name that no segment named
// before it has in any ASCII case, and that Windows does not reserve (con,
// prn, aux, nul, com1-com9, lpt1-lpt9 in any case): the safe map name cut to
// kMaxDemoName characters, or with the first free suffix 1 to 998. Returns
// 0, -2 (none free) or -7.
SplitResult NameSegment(LevelSegment* segment, TakenNames* taken);

// Frees the texts of the first n entries and zeroes them again.
void EmptySegments(SegmentTable* segments, int n);

// Turns a map name into the safe base of a demo name: ASCII letters, digits,
// '_' and '-' kept, every other byte '_', "unnamed" for an empty result.
// Writes at most size - 1 characters and a terminator into out.
void SafeDemoName(const char* mapName, char* out, size_t size);

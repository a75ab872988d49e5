// Beside the reader: what a level's intermission screen shows (its finish,
// kills, secrets and player), tallied from the messages as they are read.
#pragma once

#include <cstdint>

#include "block_check.h"
#include "demo_record.h"

// The client's scoreboard as the intermission screen reads it: player
// slots and the bytes of a name kept (the engine's limits).
constexpr int kScoreboardSlots = 16;
constexpr int kScoreboardName = 32;  // terminator included

// What the messages of a level so far set for its intermission screen, as
// the engine's client keeps it from a server-info on.
struct LevelTally {
    LevelStats now;       // the stats as the messages so far leave them
    LevelStats atFinish;  // as they were at the first intermission or finale
    bool finished;        // an intermission or finale came
    bool finishTimed;     // and a time had come up to its frame
    float finish;         // the last time carried up to and including that frame
    int32_t viewEntity;   // the last svc_setview's entity; 0 before one
    uint16_t named;       // bit per scoreboard slot: svc_updatename set it
    char names[kScoreboardSlots][kScoreboardName];
};

// The svc_time messages read since a point: how many, the first value and
// the last. A level's length is the last minus the first. tally holds what
// the messages since that point set for the intermission screen.
struct LevelClock {
    int64_t times;
    float firstTime;
    float lastTime;
    LevelTally tally;
};

// Adds a message the whole-block check measured (code; at payload at least
// size bytes, its payload's) to a level's tally when its code is IsTallied.
// Codes 51 and 79 are measured only in levels with FTE's extensions, where
// they are stats.
void TallyMessage(int code, const uint8_t* payload, int64_t size, LevelTally* tally);

// Adds the tallied messages of a block as read (its file bytes, under the
// protocol it was read by) to the clock's tally: the one its survey notes,
// or when there are more, every one, measuring the block again. The block's
// times are on the clock already, so an intermission or finale in it takes
// the clock's last time as the level's finish.
void TallyBlock(const DemoBlock* block, const BlockSurvey* survey, LevelClock* clock);

// Gives a level what its clock's tally says: the finish, the stats at the
// finish (or at its end without one) and the name of the player in view.
// False when out of memory for the name (the rest is given).
bool TakeLevelTally(const LevelClock* clock, LevelSegment* segment);

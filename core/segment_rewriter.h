// Stage 3, the rewriter: a level made to play alone and hand over to the next
// one.
#pragma once

#include <string>

#include "demo_record.h"
#include "results.h"

// The recorded time gathered from a segment's blocks so far.
struct RecordedTime {
    std::string text;    // the announced times, joined by ", "
    bool found = false;  // an announcement was met
};

// The rewriting of a segment walks its blocks once and takes each block
// through the steps below in this order; each step looks at that block only,
// whose messages the walk has asked for (BlockMessages).

// Removes the grenade notices (centre prints) from one block of a segment,
// and the block itself when that leaves it empty (blockRemoved then says
// so). Returns how many notices went.
int DropGrenadeNotices(LevelSegment* segment, DemoBlock* block, bool* blockRemoved);

// Replaces the block's first "reconnect\n" stuff text by command. True when
// the block holds one, whether or not there was memory to replace it; the
// segment's first such block is the one chained.
bool ChainNextDemo(LevelSegment* segment, DemoBlock* block, const char* command);

// Adds the time announced in one block (its first announcement) to time.
// Changes nothing in the block.
void FindRecordedTime(const DemoBlock* block, RecordedTime* time);

// The gathered time as a new text (CopyText), cut to 127 characters; null
// when no announcement was met.
char* RecordedTimeText(const RecordedTime* time);

// Makes sure the segment, whose last block is last (null when it has none),
// ends with a block holding only svc_disconnect. Returns 0, or -4 when out
// of memory.
WriteDemoResult EndWithDisconnect(LevelSegment* segment, DemoBlock* last);

// Gives a level demo the CD-track line of the demo it comes from, as read;
// -1 (no track forced) for a line quakespasm's playback refuses.
void TakeCdTrack(LevelSegment* segment, const DemoRecord* source);

// Rewrites one segment so it plays alone: a no-op in front, the grenade
// notices dropped, the first "reconnect\n" replaced by "playdemo NEXT\n"
// (or "disconnect\n" when next is null), its announced time taken, the
// blocks behind the one handing over to a level of the same recording gone
// (they belong to no level), a lone disconnect at its end. A segment that
// ends its recording (endsRecording)
// and hands over to another recording's level holds no reconnect: its
// closing disconnect block makes way for a block holding only
// "playdemo NEXT\n", before the lone disconnect. 0, or -4 when out of memory.
WriteDemoResult FinishSegment(LevelSegment* segment, const char* next, bool endsRecording = false);

// Segment rewriting: every level demo is made to play on its own and to hand
// over to the next level's demo when it ends.

#include "segment_rewriter.h"

#include <cstdio>
#include <cstring>

#include "demo_format.h"
#include "demo_reader.h"

static const char kReconnect[] = "reconnect\n";  // with its zero byte: 11 bytes

// True when quakespasm's playback reads the CD-track line (length bytes,
// its line feed included) as a track number: "%i" of fscanf (white space, a
// sign, then decimal digits, or octal ones behind a leading 0) with the
// line feed right behind it.
static bool EngineReadsCdTrackLine(const char* line, size_t length) {
    if (length == 0 || line[length - 1] != '\n') return false;
    length--;
    size_t i = 0;
    while (i < length && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) i++;
    if (i < length && (line[i] == '+' || line[i] == '-')) i++;
    if (i == length) return false;
    char highest = line[i] == '0' ? '7' : '9';
    for (; i < length; i++)
        if (line[i] < '0' || line[i] > highest) return false;
    return true;
}

// Gives a level demo the CD-track line of the demo it comes from: its bytes
// as read, so that every engine forces the track for the level that it
// forces for the whole demo; -1 (no track forced) when the engine would
// refuse that line, since the level demo would then not play at all.
void TakeCdTrack(LevelSegment* segment, const DemoRecord* source) {
    size_t length = source->cdTrackLineLength;
    bool kept =
        length <= sizeof source->cdTrackLine && EngineReadsCdTrackLine(source->cdTrackLine, length);
    segment->cdTrack = kept ? source->cdTrack : -1;
    segment->cdTrackLineLength = kept ? (uint8_t)length : 0;
    if (kept) std::memcpy(segment->cdTrackLine, source->cdTrackLine, length);
}

// Makes a block holding one message of the given code and no payload.
static DemoBlock* NewSingleMessageBlock(DemoPool* pool, int code) {
    DemoBlock* block = NewBlock(pool);
    DemoMessage* message = block ? NewMessageRun(pool, 1, 0, nullptr) : nullptr;
    if (!message) return nullptr;
    message->code = code;
    block->length = 1;
    block->firstMessage = message;
    return block;
}

// Puts a no-op block in front of a segment that does not begin with a no-op.
// Ok, or NoMemory.
static WriteDemoResult LeadWithNop(LevelSegment* segment) {
    DemoBlock* first = segment->firstBlock;
    if (first && FirstMessageCode(first) == kSvcNop) return WriteDemoResult::Ok;
    DemoBlock* nop = NewSingleMessageBlock(segment->pool, kSvcNop);
    if (!nop) return WriteDemoResult::NoMemory;
    nop->next = first;
    if (first) first->prev = nop;
    segment->firstBlock = nop;
    return WriteDemoResult::Ok;
}

// True for a centre print that announces a grenade.
static bool IsGrenadeNotice(const DemoMessage* m) {
    if (m->code != kSvcCenterPrint || !m->payload) return false;
    const char* text = PayloadText(m);
    return (m->length >= 8 && std::memcmp(text, "Grenade ", 8) == 0) ||
           (m->length >= 12 && std::memcmp(text, "Ogre-Grenade", 12) == 0);
}

// Removes the grenade notices from one block of a segment, and the block
// itself when that leaves it empty (blockRemoved then says so). Returns how
// many notices went.
int DropGrenadeNotices(LevelSegment* segment, DemoBlock* block, bool* blockRemoved) {
    int dropped = 0;
    *blockRemoved = false;
    DemoMessage* m = block->firstMessage;
    while (m) {
        DemoMessage* nextMessage = m->next;
        if (IsGrenadeNotice(m)) {
            RemoveMessage(block, m);
            dropped++;
        }
        m = nextMessage;
        if (block->length == 0) {
            RemoveBlock(segment, block);
            *blockRemoved = true;
            break;
        }
    }
    return dropped;
}

// True for a stuff text whose whole payload is "reconnect\n" and its zero.
static bool IsReconnect(const DemoMessage* m) {
    return m->code == kSvcStuffText && m->length == sizeof kReconnect && m->payload &&
           std::memcmp(m->payload, kReconnect, sizeof kReconnect) == 0;
}

// Replaces the block's first "reconnect\n" stuff text by command. True when
// the block holds one, whether or not there was memory to replace it.
bool ChainNextDemo(LevelSegment* segment, DemoBlock* block, const char* command) {
    for (DemoMessage* m = block->firstMessage; m; m = m->next) {
        if (!IsReconnect(m)) continue;
        int32_t newLength = (int32_t)std::strlen(command) + 1;
        int32_t oldLength = m->length;
        // Without memory the level keeps its reconnect and does not chain.
        if (ReplacePayload(segment, block, m, (const uint8_t*)command, (size_t)newLength))
            block->length = (uint32_t)((int32_t)block->length + newLength - oldLength);
        return true;
    }
    return false;
}

// True for a block that holds exactly one svc_disconnect message.
static bool IsDisconnectBlock(const DemoBlock* block) {
    if (block->fileBytes) return block->length == 1 && block->fileBytes[0] == kSvcDisconnect;
    const DemoMessage* m = block->firstMessage;
    return block->length == 1 && m && !m->next && m->code == kSvcDisconnect && m->length == 0;
}

// Makes sure the segment, whose last block is last (null when it has none),
// ends with a block holding only svc_disconnect. The engine reads a demo
// from an archive without stopping at the entry's end; the disconnect stops
// its read before it runs into the next entry. Ok, or NoMemory.
WriteDemoResult EndWithDisconnect(LevelSegment* segment, DemoBlock* last) {
    if (last && IsDisconnectBlock(last)) return WriteDemoResult::Ok;
    DemoBlock* end = NewSingleMessageBlock(segment->pool, kSvcDisconnect);
    if (!end) return WriteDemoResult::NoMemory;
    end->prev = last;
    if (last)
        last->next = end;
    else
        segment->firstBlock = end;
    return WriteDemoResult::Ok;
}

// Makes the segment, whose last block is *last and which ends its
// recording, hand over to the next recording's first level: the recording's
// closing disconnect block (when it ends with one) makes way for a block
// holding only the stuff text command, and *last becomes that block. 0, or
// -4 when out of memory.
static WriteDemoResult HandOverAtEnd(LevelSegment* segment, DemoBlock** last, const char* command) {
    DemoBlock* before = *last;
    if (before && IsDisconnectBlock(before)) {
        before = before->prev;
        RemoveBlock(segment, *last);
    }
    size_t size = std::strlen(command) + 1;
    uint8_t* payload = nullptr;
    DemoBlock* block = NewBlock(segment->pool);
    DemoMessage* message = block ? NewMessageRun(segment->pool, 1, size, &payload) : nullptr;
    if (!message) return WriteDemoResult::NoMemory;
    std::memcpy(payload, command, size);
    message->code = kSvcStuffText;
    message->length = (uint16_t)size;
    message->payload = payload;
    block->length = (uint32_t)size + 1;
    block->firstMessage = message;
    // The view stays where the recording left it for the frame it is read.
    if (before) std::memcpy(block->viewAngles, before->viewAngles, sizeof block->viewAngles);
    block->prev = before;
    if (before)
        before->next = block;
    else
        segment->firstBlock = block;
    *last = block;
    return WriteDemoResult::Ok;
}

// Removes the blocks behind the block that hands a level over to the next
// level of its recording, and makes that block the segment's last. They lie
// in front of the next level's start, as the blocks in front of a
// recording's first level do (vkQuake's lone "cmd pext" stuff text, which
// its server sends before each server-info that turns its extensions on),
// and like those belong to no level.
static void DropBlocksAfterHandOver(LevelSegment* segment, DemoBlock* handOver, DemoBlock** last) {
    while (handOver->next) RemoveBlock(segment, handOver->next);
    *last = handOver;
}

// Rewrites one segment so it plays alone and hands over to the demo named
// next, or disconnects when next is null. A segment that ends its recording
// (endsRecording) and has no reconnect to chain hands over in a block of
// its own at its end (HandOverAtEnd). One walk over the blocks takes
// each block with a text through the steps in turn: its grenade notices go,
// its reconnect becomes the command when no block before it had one, and its
// announced time is taken once the notices are gone, so that prints they
// stood between follow each other. Every step looks at one block only, so
// this is what running each step over the whole segment gives. Blocks the
// reader marked as holding no text are passed over; the others' messages
// are asked for. The walk ends at the last block; when the next level is
// the recording's own, the blocks behind the one handing over go
// (DropBlocksAfterHandOver), and the disconnect follows. 0, or -4 when out
// of memory.
WriteDemoResult FinishSegment(LevelSegment* segment, const char* next, bool endsRecording) {
    if (LeadWithNop(segment) != WriteDemoResult::Ok) return WriteDemoResult::NoMemory;
    char command[kCommandBuffer];
    if (next)
        std::snprintf(command, sizeof command, "playdemo %s\n", next);
    else
        std::snprintf(command, sizeof command, "disconnect\n");
    DemoBlock* handOver = nullptr;
    RecordedTime time;
    DemoBlock* last = nullptr;
    DemoBlock* block = segment->firstBlock;
    while (block) {
        DemoBlock* nextBlock = block->next;
        bool removed = false;
        if (!block->noRewrittenTexts) {
            DemoMessage* first;
            if (BlockMessages(segment->pool, block, &first) != ReadResult::Ok)
                return WriteDemoResult::NoMemory;
            DropGrenadeNotices(segment, block, &removed);
            if (!removed) {
                if (!handOver && ChainNextDemo(segment, block, command)) handOver = block;
                FindRecordedTime(block, &time);
            }
        }
        if (!removed) last = block;
        block = nextBlock;
    }
    segment->timeText = RecordedTimeText(&time);
    bool chained = handOver != nullptr;
    if (next && !endsRecording && handOver) DropBlocksAfterHandOver(segment, handOver, &last);
    if (next && endsRecording && !chained &&
        HandOverAtEnd(segment, &last, command) != WriteDemoResult::Ok)
        return WriteDemoResult::NoMemory;
    return EndWithDisconnect(segment, last);
}

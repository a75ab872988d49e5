// Stage 1b, the fast whole-block check: a block lying whole in memory checked
// in one go under the payload rules (SurveyBlock, CheckFramedBlocks), with
// what the reader keeps of it (BlockSurvey).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demo_format.h"
#include "payload_rules.h"
#include "results.h"

// The bytes of a tallied message a survey keeps: the code, and a stat
// message's stat and value.
constexpr int kTalliedHead = 6;

// What checking the messages of one block found. Kept small: the reader
// holds one per block of a batch of thousands.
struct BlockSurvey {
    uint32_t messages;     // how many
    float firstTime;       // the value of the first message carrying a time
    float lastTime;        // the value of the last of them
    uint16_t times;        // how many carry one (CarriedTime; at most one in 5 bytes)
    bool holdsText;        // a code of IsRewrittenText is among them
    bool holdsServerInfo;  // a server-info is among them
    // Messages of TalliedMessage: how many (2 says more than one), where
    // the first lies (its code byte's offset in the block's message bytes),
    // and its first bytes, which tell all but a name: taken while the block
    // is at hand, they spare reading it again.
    uint8_t tallied;
    uint16_t talliedAt;
    uint8_t talliedHead[kTalliedHead];
};
static_assert(sizeof(BlockSurvey) == 28);

// Notes a message of TalliedMessage at message, in a block whose message
// bytes run from bytes to end.
inline void NoteTallied(BlockSurvey* survey, const uint8_t* bytes, const uint8_t* message,
                        const uint8_t* end) {
    if (survey->tallied == 0) {
        survey->talliedAt = (uint16_t)(message - bytes);
        if (end - message >= kTalliedHead) {
            std::memcpy(survey->talliedHead, message, kTalliedHead);
        } else {
            for (int i = 0; message + i < end; i++) survey->talliedHead[i] = message[i];
        }
    }
    if (survey->tallied < 2) survey->tallied++;
}

// Checks the messages of one block whose length message bytes lie whole in
// memory at bytes, under protocol, which follows the block's server-infos
// and versions. fields (when given, room for length entries) receives the
// code, payload length and payload place of each message. Returns 0; -3
// when the block is not taken this way: a malformed message, or a text so
// long that reading it through the stream would cut it (ReadMessage gives
// the same messages or the same failure then); -6 for an unsupported
// protocol. tally (when given) gets each message of TalliedMessage
// (TallyMessage).
struct LevelTally;  // level_stats.h
ReadResult SurveyBlock(DemoProtocol* protocol, const uint8_t* bytes, uint32_t length,
                       MessageFields* fields, BlockSurvey* survey, LevelTally* tally = nullptr);

// What checking a block's messages found.
enum class BlockVerdict : uint8_t {
    ReadByMessages,  // not taken whole: to be read message by message
    TakenAsBytes,    // sound: kept as its bytes, its survey telling what it holds
};

// One block lying whole in memory: its 16 header bytes, its length message
// bytes right behind them, and the verdict of checking them.
struct BlockAtHand {
    const uint8_t* header;
    uint32_t length;
    BlockVerdict verdict;
    BlockSurvey survey;
};

// Checks framed blocks in order under protocol, giving each its verdict
// and survey, until one is refused. Every block taken was checked under the
// protocol given at the call; protocol follows the blocks taken (only the
// last one taken can change it). Returns how many were taken (the refused
// one, if any, is the next).
size_t CheckFramedBlocks(DemoProtocol* protocol, BlockAtHand* blocks, size_t count);

// Where ReadBlock gathers the messages of one block (of the largest size)
// before it places them in one piece of the pool: their fields, and their
// bytes as they will be written (code byte, payload, code byte, ...).
struct BlockScratch {
    MessageFields messages[kMaxBlockLength];
    uint8_t bytes[kMaxBlockLength];
};

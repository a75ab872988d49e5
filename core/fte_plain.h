// Rewriting a level recorded with FTE's extensions into a plain protocol
// (15, 666 or 999) that every engine of those protocols plays: what
// vkQuake's server sends a client that declines the extensions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo_record.h"

// What the rewrite drops because no plain protocol holds it, by kind.
enum PlainDropKind : uint8_t {
    kDropParticles,      // FTE particle effects (messages)
    kDropVoiceChat,      // voice chat (messages)
    kDropStatTexts,      // string stats (messages)
    kDropCustomStats,    // stats beyond the 32 the engines keep (messages)
    kDropColormod,       // colour modulation (entities)
    kDropScale,          // scale outside a 999 level with edict scale (entities)
    kDropEffects,        // effect bits beyond the first eight (entities)
    kDropLargeEntities,  // entities numbered 32,000 and over (entities)
    kDropSoundFields,    // FTE's pitch, time offset and velocity of sounds (sounds)
    kDropPrecaches,      // models and sounds of index 2048 and over (precaches)
    kDropOverLimit,      // the farthest entities of frames over the protocol's limit (updates)
    kDropKindCount
};

struct PlainDrops {
    uint32_t counts[kDropKindCount];
};

// How a rewrite ended.
enum class PlainResult : uint8_t {
    Ok,
    Untouched,  // the level carries no FTE extensions: left as it is
    NoMemory,
    Unsupported,  // the level holds something the rewrite cannot carry; reason says what
};

struct PlainRewrite {
    PlainResult result;
    PlainDrops drops;
    int32_t fromProtocol;  // the FTE level's protocol
    int32_t toProtocol;    // the protocol written
    std::string level;     // the level demo's name
    std::string reason;    // for Unsupported, and why the protocol moved up (empty: it did not)
};

// Rewrites a level held whole (its blocks in the segment) into the plain
// protocol; a level without FTE's extensions is left untouched. Nothing is
// changed unless the result is Ok.
PlainRewrite RewriteLevelPlain(LevelSegment* segment);

// An entity as a client holds it after a frame of an FTE level.
struct FteFrameEntity {
    int entity;
    std::string model;  // by name, from the level's lists ("" for none)
    int frame, colormap, skin, alpha;
    uint32_t effects;
    float origin[3], angles[3];
};

// One frame of an FTE level: its time and every entity present after it.
struct FteFrame {
    float time;
    std::vector<FteFrameEntity> entities;
};

// Decodes the frames of a level with FTE's extensions, held whole, as the
// rewrite reads them (entities persisting until removed), changing
// nothing. False when the level is not one the rewrite takes.
bool DecodeFteFrames(LevelSegment* segment, std::vector<FteFrame>* frames);

// The kind's name, and its unit for a count, as the drop line words them
// ("voice chat", "messages"; "message" for 1).
const char* PlainDropName(PlainDropKind kind);
std::string PlainDropUnit(PlainDropKind kind, uint32_t count);
// The kind's key in JSON ("voice_chat").
const char* PlainDropKey(PlainDropKind kind);

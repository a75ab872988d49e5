// What a level's intermission screen shows, read as the engine's client
// reads it: the time of the frame of the first intermission or finale, the
// kills and secrets stats (set by the stat messages, counted up by the
// killed-monster and found-secret messages, each level from zero as a
// server-info clears the client), and the name of the player whose view the
// demo shows.

#include "level_stats.h"

#include <cmath>
#include <cstring>

#include "block_check.h"
#include "demo_format.h"
#include "payload_rules.h"

// The stat numbers of the client's stats array that the screen shows.
constexpr int kStatTotalSecretsNumber = kFirstScreenStat;
constexpr int kStatTotalMonstersNumber = kFirstScreenStat + 1;
constexpr int kStatSecretsNumber = kFirstScreenStat + 2;
constexpr int kStatMonstersNumber = kFirstScreenStat + 3;

// Sets the screen's stat that the client's stat number names, if any.
static void SetStat(LevelStats* stats, int number, int32_t value) {
    int which;
    switch (number) {
        case kStatMonstersNumber:
            which = kStatKills;
            break;
        case kStatTotalMonstersNumber:
            which = kStatTotalKills;
            break;
        case kStatSecretsNumber:
            which = kStatSecrets;
            break;
        case kStatTotalSecretsNumber:
            which = kStatTotalSecrets;
            break;
        default:
            return;
    }
    stats->values[which] = value;
    stats->said |= (uint8_t)(1u << which);
}

// Counts one up, as the client's ++ on its stat does (wrapping, not
// overflowing).
static void CountStat(LevelStats* stats, int which) {
    stats->values[which] = (int32_t)((uint32_t)stats->values[which] + 1u);
    stats->said |= (uint8_t)(1u << which);
}

// A float stat as the client stores it in its integer stats: truncated
// toward zero; NaN as 0 and values beyond the range at its ends.
static int32_t FloatStat(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return (int32_t)value;
}

// A little-endian 32-bit integer.
static int32_t LongAt(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// Adds one measured message to the tally; see conversion.h.
void TallyMessage(int code, const uint8_t* payload, int64_t size, LevelTally* tally) {
    switch (code) {
        case kSvcUpdateStat:
            if (size >= 5) SetStat(&tally->now, payload[0], LongAt(payload + 1));
            break;
        case kSvcFteStatByte:
            if (size >= 2) SetStat(&tally->now, payload[0], payload[1]);
            break;
        case kSvcFteStatFloat:
            if (size >= 5) {
                float value;
                std::memcpy(&value, payload + 1, sizeof value);
                SetStat(&tally->now, payload[0], FloatStat(value));
            }
            break;
        case kSvcKilledMonster:
            CountStat(&tally->now, kStatKills);
            break;
        case kSvcFoundSecret:
            CountStat(&tally->now, kStatSecrets);
            break;
        case kSvcIntermission:
        case kSvcFinale:
            // The first one ends the level; a finale after an episode's
            // intermission changes nothing.
            if (!tally->finished) {
                tally->finished = true;
                tally->atFinish = tally->now;
            }
            break;
        case kSvcSetView:
            // The client reads a signed short.
            if (size >= 2) tally->viewEntity = (int16_t)(payload[0] | payload[1] << 8);
            break;
        case kSvcUpdateName:
            if (size >= 1 && payload[0] < kScoreboardSlots) {
                // The client keeps the name cut to its scoreboard's size.
                char* name = tally->names[payload[0]];
                size_t n = 0;
                while (n + 1 < (size_t)size && n + 1 < kScoreboardName && payload[1 + n]) {
                    name[n] = (char)payload[1 + n];
                    n++;
                }
                name[n] = 0;
                tally->named |= (uint16_t)(1u << payload[0]);
            }
            break;
        default:
            break;
    }
}

// Adds a block's tallied messages to the clock's tally; see conversion.h.
void TallyBlock(const DemoBlock* block, const BlockSurvey* survey, LevelClock* clock) {
    if (!block->fileBytes) return;
    bool finishedBefore = clock->tally.finished;
    uint32_t at = survey->talliedAt;
    if (survey->tallied == 1 && survey->talliedHead[0] != kSvcUpdateName) {
        // What the survey kept of it: all there is but a name.
        uint32_t kept = block->length - at < kTalliedHead ? block->length - at : kTalliedHead;
        TallyMessage(survey->talliedHead[0], survey->talliedHead + 1, (int64_t)kept - 1,
                     &clock->tally);
    } else if (survey->tallied == 1 && at < block->length) {
        const uint8_t* message = block->fileBytes + at;
        TallyMessage(message[0], message + 1, block->length - at - 1, &clock->tally);
    } else {
        DemoProtocol protocol = UnpackProtocol(block->protocol);
        BlockSurvey again;
        SurveyBlock(&protocol, block->fileBytes, block->length, nullptr, &again, &clock->tally);
    }
    if (!finishedBefore && clock->tally.finished) {
        clock->tally.finishTimed = clock->times > 0;
        clock->tally.finish = clock->lastTime;
    }
}

// Gives a level its finish, stats and player; see conversion.h.
bool TakeLevelTally(const LevelClock* clock, LevelSegment* segment) {
    const LevelTally& tally = clock->tally;
    segment->hasFinish = tally.finished && tally.finishTimed && std::isfinite(tally.finish);
    segment->finish = segment->hasFinish ? tally.finish : 0;
    segment->stats = tally.finished ? tally.atFinish : tally.now;
    FreeText(segment->player);
    segment->player = nullptr;
    int slot = tally.viewEntity - 1;
    if (slot < 0 || slot >= kScoreboardSlots || !(tally.named & (1u << slot))) return true;
    segment->player = CopyText(tally.names[slot]);
    return segment->player != nullptr;
}

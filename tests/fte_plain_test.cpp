// Tests of --plain: levels recorded with FTE's extensions rewritten in a
// plain protocol. The rewritten level demos are decoded frame by frame as a
// plain client reads them (CL_ParseUpdate, CL_ParseBaseline,
// CL_ParseClientdata) from the messages the payload rules measured, and
// compared with what vkQuake's own server sends a plain client of the same
// game (the reference pair), and demos without the extensions keep their
// bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct DemoDeleter {
    void operator()(DemoRecord* demo) const { DestroyDemo(demo); }
};
using DemoPtr = std::unique_ptr<DemoRecord, DemoDeleter>;

// An entity as a plain client has it after a frame.
struct Entity {
    std::string model;  // by name
    int frame = 0, colormap = 0, skin = 0, effects = 0, alpha = 0;
    float origin[3] = {0, 0, 0};
    float angles[3] = {0, 0, 0};
    bool originSent[3] = {false, false, false};  // the update carried the coordinate
};

// The player's stats as svc_clientdata gives them.
struct ClientStats {
    bool seen = false;
    int items = 0, health = 0, ammo = 0, armor = 0, weapon = 0, active = 0;
    int ammos[4] = {0, 0, 0, 0};
};

struct Frame {
    float time;
    std::map<int, Entity> entities;  // those updated in the frame
    ClientStats stats;
};

struct Level {
    int protocol = 0;
    std::vector<Frame> frames;
};

// Reads a plain payload.
struct Cursor {
    const uint8_t* p;
    size_t n, at;
    int coordBytes, angleBytes;
    uint32_t flags;
    int Byte() { return at < n ? p[at++] : (at++, 0); }
    int Short() {
        int lo = Byte();
        return (int16_t)(lo | Byte() << 8);
    }
    uint32_t Long() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= (uint32_t)Byte() << (8 * i);
        return v;
    }
    float Float() {
        uint32_t v = Long();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    float Coord() {
        if (coordBytes == 4) return (flags & 0x10) ? Float() : (float)((int32_t)Long() / 16.0);
        if (coordBytes == 3) {
            int whole = Short();
            return (float)(whole + Byte() / 255.0);
        }
        return (float)(Short() / 8.0);
    }
    float Angle() {
        if (angleBytes == 4) return Float();
        if (angleBytes == 2) return (float)(Short() * 360.0 / 65536);
        return (float)((int8_t)Byte() * 360.0 / 256);
    }
    std::string Text() {
        std::string s;
        while (at < n && p[at]) s.push_back((char)p[at++]);
        at++;
        return s;
    }
};

// Decodes a plain demo's levels frame by frame. Every message must be one
// of the plain protocols' (a code 86 or other FTE code fails the test).
std::vector<Level> DecodePlain(DemoRecord* demo) {
    std::vector<Level> levels;
    std::vector<std::string> models;
    std::map<int, Entity> baselines;
    Cursor c{};
    for (DemoBlock* block = demo->firstBlock; block; block = block->next) {
        DemoMessage* first = nullptr;
        EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
        for (DemoMessage* m = first; m; m = m->next) {
            c.p = m->payload;
            c.n = m->length;
            c.at = 0;
            int code = m->code;
            if (code == kSvcServerInfo) {
                levels.emplace_back();
                uint32_t version = c.Long();
                EXPECT_TRUE(version == 15 || version == 666 || version == 999) << version;
                levels.back().protocol = (int)version;
                c.flags = version == 999 ? c.Long() : 0;
                c.coordBytes = (c.flags & 0x90) ? 4 : (c.flags & 0x08) ? 3 : 2;
                c.angleBytes = (c.flags & 0x04) ? 4 : (c.flags & 0x02) ? 2 : 1;
                c.Byte();
                c.Byte();
                c.Text();
                models.assign(1, "");
                for (std::string s = c.Text(); !s.empty(); s = c.Text()) models.push_back(s);
                baselines.clear();
                continue;
            }
            if (levels.empty()) continue;
            Level& level = levels.back();
            auto modelName = [&](int index) {
                return index > 0 && (size_t)index < models.size() ? models[index]
                                                                  : std::to_string(index);
            };
            if (code == 22 || code == 42) {
                int entity = c.Short() & 0xFFFF;
                int bits = code == 42 ? c.Byte() : 0;
                Entity e;
                e.model = modelName((bits & 1) ? c.Short() & 0xFFFF : c.Byte());
                e.frame = (bits & 2) ? c.Short() & 0xFFFF : c.Byte();
                e.colormap = c.Byte();
                e.skin = c.Byte();
                for (int i = 0; i < 3; i++) {
                    e.origin[i] = c.Coord();
                    e.angles[i] = c.Angle();
                }
                if (bits & 4) e.alpha = c.Byte();
                if (bits & 8) c.Byte();
                baselines[entity] = e;
            } else if (code == kSvcTime) {
                level.frames.push_back(Frame{c.Float(), {}, {}});
            } else if (code >= 128) {
                uint32_t bits = (uint32_t)code & 0x7F;
                if (bits & 1) bits |= (uint32_t)c.Byte() << 8;
                if (level.protocol != 15) {
                    if (bits & 0x8000) bits |= (uint32_t)c.Byte() << 16;
                    if (bits & (1u << 23)) bits |= (uint32_t)c.Byte() << 24;
                }
                int entity = (bits & 0x4000) ? c.Short() & 0xFFFF : c.Byte();
                Entity base = baselines[entity];
                Entity e = base;
                int model = -1;
                if (bits & 0x400) model = c.Byte();
                if (bits & 0x40) e.frame = c.Byte();
                if (bits & 0x800) e.colormap = c.Byte();
                if (bits & 0x1000) e.skin = c.Byte();
                if (bits & 0x2000) e.effects = c.Byte();
                const uint32_t originBits[3] = {0x2, 0x4, 0x8}, angleBits[3] = {0x100, 0x10, 0x200};
                for (int i = 0; i < 3; i++) {
                    if (bits & originBits[i]) {
                        e.origin[i] = c.Coord();
                        e.originSent[i] = true;
                    }
                    if (bits & angleBits[i]) e.angles[i] = c.Angle();
                }
                if (level.protocol != 15) {
                    if (bits & (1u << 16)) e.alpha = c.Byte();
                    if (bits & (1u << 20)) c.Byte();
                    if (bits & (1u << 17)) e.frame = (e.frame & 0xFF) | c.Byte() << 8;
                    if (bits & (1u << 18)) model = (model & 0xFF) | c.Byte() << 8;
                    if (bits & (1u << 19)) c.Byte();
                }
                if (model >= 0) e.model = modelName(model);
                EXPECT_FALSE(level.frames.empty());
                if (!level.frames.empty()) level.frames.back().entities[entity] = e;
            } else if (code == 15 && !level.frames.empty()) {
                ClientStats& s = level.frames.back().stats;
                uint32_t bits = (uint32_t)(c.Short() & 0xFFFF);
                if (bits & 0x8000) bits |= (uint32_t)c.Byte() << 16;
                if (bits & (1u << 23)) bits |= (uint32_t)c.Byte() << 24;
                for (uint32_t b : {0x1u, 0x2u, 0x4u, 0x20u, 0x8u, 0x40u, 0x10u, 0x80u})
                    if (bits & b) c.Byte();
                s.seen = true;
                s.items = (int)c.Long();
                int weaponFrame = (bits & 0x1000) ? c.Byte() : 0;
                (void)weaponFrame;
                s.armor = (bits & 0x2000) ? c.Byte() : 0;
                s.weapon = (bits & 0x4000) ? c.Byte() : 0;
                s.health = c.Short();
                s.ammo = c.Byte();
                for (int& a : s.ammos) a = c.Byte();
                s.active = c.Byte();
                if (bits & (1u << 16)) s.weapon |= c.Byte() << 8;
                if (bits & (1u << 17)) s.armor |= c.Byte() << 8;
                if (bits & (1u << 18)) s.ammo |= c.Byte() << 8;
                for (int i = 0; i < 4; i++)
                    if (bits & (1u << (19 + i))) s.ammos[i] |= c.Byte() << 8;
                if (bits & (1u << 24)) c.Byte();
                if (bits & (1u << 25)) c.Byte();
            } else {
                EXPECT_TRUE(code < 45 || code == 52 || code == 56) << "code " << code;
                c.at = c.n;
            }
            EXPECT_EQ(c.at, c.n) << "code " << code << " decodes to another length";
        }
    }
    return levels;
}

// Reads a demo file whole.
DemoPtr ReadDemo(const fs::path& path) {
    DemoRecord* record = nullptr;
    EXPECT_EQ(ReadDemoFile(path, &record), ReadResult::Ok) << path;
    return DemoPtr(record);
}

// Converts a demo into level demo files with or without --plain; returns
// the level demos' paths in chain order.
std::vector<fs::path> Convert(const fs::path& demo, const fs::path& folder, bool plain,
                              std::string* warning = nullptr) {
    ConvertOptions options;
    options.directory = folder;
    options.plain = plain;
    std::vector<LevelRow> rows;
    QuorlanResult result = ConvertDemos({DemoSource{demo.string(), demo}}, options, &rows);
    EXPECT_EQ(result.code, kQuorlanOk) << result.message;
    if (warning) *warning = result.warning;
    std::vector<fs::path> paths;
    for (const LevelRow& row : rows) paths.push_back(folder / (row.demo + ".dem"));
    return paths;
}

// The frames of the reference and of the rewrite agree wherever both have
// the frame's time: every entity the reference shows, the rewrite shows
// alike (a coordinate the reference left at its baseline within 0.1 unit,
// as vkQuake's plain path does), and the player's stats. Entities only the
// rewrite shows are counted by number in extra.
void CompareFrames(const Level& reference, const Level& rewrite, std::map<int, int>* extra,
                   int* compared) {
    std::map<float, const Frame*> byTime;
    for (const Frame& f : rewrite.frames) byTime[f.time] = &f;
    for (const Frame& ref : reference.frames) {
        auto found = byTime.find(ref.time);
        if (found == byTime.end()) continue;
        const Frame& got = *found->second;
        // The signon's frame: the FTE path sent its time and stats, no entities.
        if (got.entities.empty() && ref.time == reference.frames.front().time) continue;
        SCOPED_TRACE("time " + std::to_string(ref.time));
        (*compared)++;
        for (const auto& [number, want] : ref.entities) {
            auto it = got.entities.find(number);
            if (it == got.entities.end()) {
                ADD_FAILURE() << "entity " << number << " missing";
                continue;
            }
            const Entity& e = it->second;
            EXPECT_EQ(e.model, want.model) << number;
            EXPECT_EQ(e.frame, want.frame) << number;
            EXPECT_EQ(e.colormap, want.colormap) << number;
            EXPECT_EQ(e.skin, want.skin) << number;
            EXPECT_EQ(e.effects, want.effects) << number;
            EXPECT_EQ(e.alpha, want.alpha) << number;
            for (int i = 0; i < 3; i++) {
                float tolerance = want.originSent[i] ? 0.0f : 0.1f + 0.125f;
                EXPECT_LE(std::fabs(e.origin[i] - want.origin[i]), tolerance) << number << " " << i;
                EXPECT_EQ(e.angles[i], want.angles[i]) << number << " " << i;
            }
        }
        for (const auto& [number, e] : got.entities)
            if (!ref.entities.count(number)) (*extra)[number]++;
        EXPECT_EQ(got.stats.seen, ref.stats.seen);
        EXPECT_EQ(got.stats.items, ref.stats.items);
        EXPECT_EQ(got.stats.health, ref.stats.health);
        EXPECT_EQ(got.stats.armor, ref.stats.armor);
        EXPECT_EQ(got.stats.weapon, ref.stats.weapon);
        EXPECT_EQ(got.stats.ammo, ref.stats.ammo);
        EXPECT_EQ(got.stats.active, ref.stats.active);
        for (int i = 0; i < 4; i++) EXPECT_EQ(got.stats.ammos[i], ref.stats.ammos[i]);
    }
}

TEST(PlainRewrite, MatchesWhatVkQuakesServerSendsAPlainClient) {
    TempDir dir;
    std::vector<fs::path> levels = Convert(RealDemo("vkq_pair666_fte.dem"), dir.path(), true);
    ASSERT_EQ(levels.size(), 3u);
    DemoPtr reference = ReadDemo(RealDemo("vkq_pair666_nopext.dem"));
    ASSERT_TRUE(reference);
    std::vector<Level> want = DecodePlain(reference.get());
    ASSERT_EQ(want.size(), 3u);
    for (size_t i = 0; i < levels.size(); i++) {
        SCOPED_TRACE(levels[i].string());
        DemoPtr demo = ReadDemo(levels[i]);
        ASSERT_TRUE(demo);
        std::vector<Level> got = DecodePlain(demo.get());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].protocol, 666);
        std::map<int, int> extra;
        int compared = 0;
        CompareFrames(want[i], got[0], &extra, &compared);
        // Most frames are at the same times in both recordings.
        EXPECT_GT(compared, (int)want[i].frames.size() * 9 / 10);
        // Only the entities the plain path culls beyond the open leaves are extra.
        EXPECT_LE(extra.size(), 2u);
        for (const auto& [number, count] : extra)
            std::printf("level %zu: entity %d only in the rewrite (%d frames)\n", i, number, count);
    }
}

TEST(PlainRewrite, RealVkQuakeRecordingsBecomePlainLevels) {
    const struct {
        const char* file;
        std::vector<int> protocols;
    } kCases[] = {
        {"vkq_fte999_4levels.dem", {999, 999, 999, 999}},
        {"vkq_mixed_5levels.dem", {666, 15, 999, 999, 999}},
        {"vkq_pair666_fte.dem", {666, 666, 666}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::vector<fs::path> levels = Convert(RealDemo(c.file), dir.path(), true);
        ASSERT_EQ(levels.size(), c.protocols.size());
        for (size_t i = 0; i < levels.size(); i++) {
            DemoPtr demo = ReadDemo(levels[i]);
            ASSERT_TRUE(demo);
            std::vector<Level> got = DecodePlain(demo.get());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].protocol, c.protocols[i]);
            // Every frame says the player's stats, and every one after the
            // signon's (its time alone under FTE) shows the player.
            ASSERT_GT(got[0].frames.size(), 10u);
            for (const Frame& f : got[0].frames) {
                EXPECT_TRUE(f.stats.seen) << f.time;
                if (&f != &got[0].frames.front()) EXPECT_TRUE(f.entities.count(1)) << f.time;
            }
        }
    }
}

TEST(PlainRewrite, LevelsWithoutTheExtensionsKeepTheirBytes) {
    for (const char* file : {"sample15_3levels.dem", "sample666_3levels.dem",
                             "sample999_3levels.dem", "vkq_pair666_nopext.dem"}) {
        SCOPED_TRACE(file);
        TempDir plainDir, keptDir;
        std::string warning;
        std::vector<fs::path> plain = Convert(RealDemo(file), plainDir.path(), true, &warning);
        std::vector<fs::path> kept = Convert(RealDemo(file), keptDir.path(), false);
        EXPECT_EQ(warning, "");
        ASSERT_EQ(plain.size(), kept.size());
        for (size_t i = 0; i < plain.size(); i++)
            EXPECT_EQ(ReadFileBytes(plain[i]), ReadFileBytes(kept[i])) << plain[i];
    }
    // The mixed recording's plain level keeps its bytes too.
    TempDir plainDir, keptDir;
    std::vector<fs::path> plain = Convert(RealDemo("vkq_mixed_5levels.dem"), plainDir.path(), true);
    std::vector<fs::path> kept = Convert(RealDemo("vkq_mixed_5levels.dem"), keptDir.path(), false);
    ASSERT_EQ(plain.size(), 5u);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(ReadFileBytes(plain[3]), ReadFileBytes(kept[3]));
    EXPECT_NE(ReadFileBytes(plain[0]), ReadFileBytes(kept[0]));
}

}  // namespace

namespace {

// Generated levels with FTE's extensions over 15, 666 and 999, with every
// FTE message and delta field: each rewritten level holds plain messages
// only, each measuring to its length, in the protocol the level needs, and
// the drop line names what no plain protocol holds.
TEST(PlainRewrite, GeneratedFteLevelsBecomePlainLevels) {
    const struct {
        const char* command;
        std::vector<int> protocols;
        const char* dropped;  // a part of the drop line
    } kCases[] = {
        {"fte \"%s\" 0.3", {999}, "scale ("},
        {"fte \"%s\" 0.3 every", {999}, "entities numbered 32000 and over ("},
        {"protocols \"%s\" FTE2/0x28:15 FTE2/0x28:666 FTE2/0x28:999/0x12 FTE2/0x2B:666+x "
         "FTE2/0x28:999/0x82+x FTE2/0x8:999/0x12+x 666",
         {666, 666, 999, 666, 999, 999, 666},
         "voice chat ("},
        {"protocols \"%s\" FTE2/0x28:15+x", {666}, "colour modulation ("},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.command);
        TempDir dir;
        fs::path demo = dir.path() / "generated.dem";
        char command[512];
        std::snprintf(command, sizeof command, c.command, demo.string().c_str());
        CommandOutput(std::string("\"") + DEMOGEN_EXE + "\" " + command + " 2>&1");
        fs::path out = dir.path() / "levels";
        std::string warning;
        std::vector<fs::path> levels = Convert(demo, out, true, &warning);
        ASSERT_GE(levels.size(), c.protocols.size());
        EXPECT_NE(warning.find(c.dropped), std::string::npos) << warning;
        for (size_t i = 0; i < levels.size(); i++) {
            SCOPED_TRACE(levels[i].string());
            DemoPtr level = ReadDemo(levels[i]);
            ASSERT_TRUE(level);
            std::vector<Level> got = DecodePlain(level.get());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].protocol, c.protocols[std::min(i, c.protocols.size() - 1)]);
            EXPECT_FALSE(got[0].frames.empty());
        }
    }
}

// Opens the demo file of the test (the inputs' context) as a stream.
InStream* OpenDemo(int, DemoRereader* reread, std::error_code*, void* context) {
    static InStream stream;
    const fs::path* path = (const fs::path*)context;
    if (!OpenInFile(&stream, *path)) return nullptr;
    reread->file = *path;
    return &stream;
}

void CloseDemo(int, InStream* stream, void*) {
    CloseIn(stream);
}

// A level too large to hold in memory is refused with a line naming it,
// rather than written with FTE's extensions; with room it converts.
TEST(PlainRewrite, RefusesALevelTooLargeToHold) {
    fs::path demo = RealDemo("vkq_pair666_fte.dem");
    for (size_t budget : {(size_t)1, (size_t)0}) {
        SCOPED_TRACE(budget);
        std::vector<PlainRewrite> rewrites;
        DemoInputs inputs;
        inputs.count = 1;
        inputs.open = OpenDemo;
        inputs.close = CloseDemo;
        inputs.context = &demo;
        inputs.memoryBudget = budget;
        inputs.plain = true;
        inputs.plainRewrites = &rewrites;
        SegmentTable* table = CreateSegmentTable();
        int count = 0, firstLevel = 0;
        OnePassResult result;
        ConversionRequest request;
        request.segments = table;
        request.firstLevels = &firstLevel;
        ConvertDemoInputs(&inputs, &request, &count, &result);
        DestroySegmentTable(table, count);
        ASSERT_FALSE(rewrites.empty());
        if (budget == 1) {
            EXPECT_EQ(result.split, SplitResult::PlainRefused);
            EXPECT_EQ(rewrites[0].result, PlainResult::Unsupported);
            EXPECT_EQ(rewrites[0].level, "e1m2");
            EXPECT_EQ(rewrites[0].reason, "the level is too large to hold in memory");
        } else {
            EXPECT_EQ(result.split, SplitResult::Ok);
            ASSERT_EQ(rewrites.size(), 3u);
            for (const PlainRewrite& r : rewrites) EXPECT_EQ(r.result, PlainResult::Ok);
        }
    }
}

// A frame of an FTE+15 level larger than protocol 15's 8,192 bytes: the
// entities farthest from the player go, counted, until it fits; the level
// stays 15, and the player and the nearest entities stay.
TEST(PlainRewrite, AFrameOverTheLimitDropsTheFarthestEntities) {
    DemoBuilder demo;
    std::vector<std::string> models = {"maps/e1m1.bsp", "progs/player.mdl"};
    demo.Block().ServerInfo("test", models, {}, {15, 0}, {0x32455446, 0x08});
    demo.SetView(1).SignonNum(1);
    std::vector<FteEntityChange> changes;
    changes.push_back({0, true, {}, false});  // reset all
    for (uint32_t e = 1; e < 590; e++) {
        FteEntityChange c;
        c.entity = e;
        c.delta.bits = (1u << 8) | 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | (1u << 11) | (1u << 12);
        changes.push_back(c);
    }
    demo.Block().FteEntities(1.0f, changes);
    demo.Block().FteEntities(1.1f, {});
    demo.Block().StuffText("reconnect\n");
    demo.Block().Disconnect();
    TempDir dir;
    fs::path path = dir.path() / "big.dem";
    ASSERT_TRUE(demo.WriteFile(path.string()));
    std::string warning;
    std::vector<fs::path> levels = Convert(path, dir.path() / "levels", true, &warning);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NE(warning.find("the farthest entities of frames over the protocol's limit ("),
              std::string::npos)
        << warning;
    DemoPtr level = ReadDemo(levels[0]);
    ASSERT_TRUE(level);
    for (DemoBlock* b = level->firstBlock; b; b = b->next) EXPECT_LE(b->length, 8192u);
    std::vector<Level> got = DecodePlain(level.get());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].protocol, 15);
    ASSERT_GE(got[0].frames.size(), 2u);
    const Frame& first = got[0].frames[0];
    EXPECT_TRUE(first.entities.count(1));
    EXPECT_GT(first.entities.size(), 100u);
    EXPECT_LT(first.entities.size(), 589u);
    // Only as many went as the limit needs: the frame's block is nearly full.
    uint32_t largest = 0;
    for (DemoBlock* b = level->firstBlock; b; b = b->next) largest = std::max(largest, b->length);
    EXPECT_GT(largest, 8192u - 64);
}

// The levels of a demo read whole, each cut from the others as the split
// cuts them: the blocks from one server-info to the next.
std::vector<LevelSegment> CutLevels(DemoRecord* demo) {
    std::vector<LevelSegment> levels;
    for (DemoBlock* block = demo->firstBlock; block;) {
        DemoBlock* next = block->next;
        DemoMessage* first = nullptr;
        EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
        bool starts = false;
        for (DemoMessage* m = first; m; m = m->next) starts |= m->code == kSvcServerInfo;
        if (starts) {
            if (block->prev) block->prev->next = nullptr;
            block->prev = nullptr;
            LevelSegment level{};
            level.firstBlock = block;
            level.pool = demo->pool;
            level.fte = LevelHasFteExtensions(block);
            levels.push_back(level);
        }
        block = next;
    }
    return levels;
}

// Every entity of every frame of vkQuake's recordings decodes alike from the
// FTE level and from its rewrite: model by name, frame, colormap, skin,
// effects, alpha, origin and angles (the widths are the level's own, so
// exactly), and the rewrite shows every entity present and no other.
TEST(PlainRewrite, EntityStatesPerFrameEqualTheFteLevels) {
    for (const char* file :
         {"vkq_fte999_4levels.dem", "vkq_mixed_5levels.dem", "vkq_pair666_fte.dem"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        std::vector<fs::path> rewritten = Convert(RealDemo(file), dir.path(), true);
        DemoPtr original = ReadDemo(RealDemo(file));
        ASSERT_TRUE(original);
        std::vector<LevelSegment> levels = CutLevels(original.get());
        ASSERT_EQ(levels.size(), rewritten.size());
        int framesCompared = 0;
        for (size_t i = 0; i < levels.size(); i++) {
            if (!levels[i].fte) continue;
            SCOPED_TRACE(rewritten[i].string());
            std::vector<FteFrame> fte;
            ASSERT_TRUE(DecodeFteFrames(&levels[i], &fte));
            DemoPtr demo = ReadDemo(rewritten[i]);
            ASSERT_TRUE(demo);
            std::vector<Level> plain = DecodePlain(demo.get());
            ASSERT_EQ(plain.size(), 1u);
            std::map<float, const Frame*> byTime;
            for (const Frame& f : plain[0].frames) byTime[f.time] = &f;
            ASSERT_GT(fte.size(), 10u);
            for (const FteFrame& f : fte) {
                auto found = byTime.find(f.time);
                ASSERT_NE(found, byTime.end()) << f.time;
                const Frame& got = *found->second;
                SCOPED_TRACE("time " + std::to_string(f.time));
                EXPECT_EQ(got.entities.size(), f.entities.size());
                for (const FteFrameEntity& want : f.entities) {
                    auto it = got.entities.find(want.entity);
                    if (it == got.entities.end()) {
                        ADD_FAILURE() << "entity " << want.entity << " missing";
                        continue;
                    }
                    const Entity& e = it->second;
                    EXPECT_EQ(e.model, want.model.empty() ? "0" : want.model) << want.entity;
                    EXPECT_EQ(e.frame, want.frame);
                    EXPECT_EQ(e.colormap, want.colormap);
                    EXPECT_EQ(e.skin, want.skin);
                    EXPECT_EQ(e.effects, (int)(want.effects & 0xFF));
                    EXPECT_EQ(e.alpha, want.alpha);
                    for (int k = 0; k < 3; k++) {
                        EXPECT_NEAR(e.origin[k], want.origin[k], 1e-4) << want.entity;
                        EXPECT_NEAR(e.angles[k], want.angles[k], 1e-4) << want.entity;
                    }
                }
                framesCompared++;
            }
        }
        EXPECT_GT(framesCompared, 100);
    }
}

// Generated FTE+666 levels: entities that appear from their baselines (code
// 66, and the plain 22 and 42 an FTE level may hold), persist without
// updates over many frames, are removed, reappear, and go with "reset all",
// and a frame split over two code 86 messages of one time: each frame of the
// rewrite shows exactly the entities present, with the FTE states.
TEST(PlainRewrite, PersistingRemovedAndSplitFramesDecodeAlike) {
    DemoBuilder demo;
    std::vector<std::string> models = {"maps/e1m1.bsp", "progs/player.mdl", "progs/a.mdl"};
    demo.Block().ServerInfo("test", models, {}, {666, 0}, {0x32455446, 0x28});
    demo.SetView(1).SignonNum(1);
    FteDelta full;
    full.bits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | (1u << 11) | (1u << 12) | (1u << 16);
    demo.FteSpawnBaseline(2, full).SpawnBaseline(3).SpawnBaseline2(4, 0x04);
    FteDelta reset;
    reset.bits = 1u << 8;
    FteDelta move;
    move.bits = 0x2 | 0x4;
    auto change = [](uint32_t entity, bool remove, const FteDelta& delta) {
        FteEntityChange c;
        c.entity = entity;
        c.remove = remove;
        c.delta = delta;
        return c;
    };
    float t = 1.0f;
    demo.Block().FteEntities(t, {change(0, true, {}), change(1, false, reset),
                                 change(2, false, reset), change(3, false, reset)});
    // Split over two messages of one time: entity 4 comes in the second.
    demo.FteEntities(t, {change(1, false, move)});
    demo.FteEntities(t, {change(4, false, reset)});
    for (int i = 0; i < 20; i++) demo.Block().FteEntities(t += 0.1f, {});  // persist
    demo.Block().FteEntities(t += 0.1f, {change(3, true, {}), change(2, false, move)});
    demo.Block().FteEntities(t += 0.1f, {});
    demo.Block().FteEntities(t += 0.1f, {change(3, false, full)});  // reappears
    demo.Block().FteEntities(t += 0.1f, {change(0, true, {}), change(1, false, reset)});
    demo.Block().FteEntities(t += 0.1f, {});
    demo.Block().Disconnect();
    TempDir dir;
    fs::path path = dir.path() / "made.dem";
    ASSERT_TRUE(demo.WriteFile(path.string()));
    std::vector<fs::path> rewritten = Convert(path, dir.path() / "levels", true);
    ASSERT_EQ(rewritten.size(), 1u);
    DemoPtr original = ReadDemo(path);
    ASSERT_TRUE(original);
    std::vector<LevelSegment> levels = CutLevels(original.get());
    ASSERT_EQ(levels.size(), 1u);
    std::vector<FteFrame> fte;
    ASSERT_TRUE(DecodeFteFrames(&levels[0], &fte));
    DemoPtr out = ReadDemo(rewritten[0]);
    ASSERT_TRUE(out);
    std::vector<Level> plain = DecodePlain(out.get());
    ASSERT_EQ(plain.size(), 1u);
    // One plain frame per time: the split frame is one.
    ASSERT_EQ(plain[0].frames.size(), 26u);
    std::vector<size_t> counts;
    for (const Frame& f : plain[0].frames) counts.push_back(f.entities.size());
    EXPECT_EQ(counts.front(), 4u);  // 1-4, the fourth from the frame's second message
    EXPECT_EQ(counts[20], 4u);      // persisting without updates
    EXPECT_EQ(counts[21], 3u);      // 3 removed
    EXPECT_EQ(counts[23], 4u);      // 3 back
    EXPECT_EQ(counts[24], 1u);      // reset all: the player alone
    std::map<float, const FteFrame*> byTime;
    for (const FteFrame& f : fte) byTime[f.time] = &f;
    for (const Frame& got : plain[0].frames) {
        ASSERT_TRUE(byTime.count(got.time));
        const FteFrame& want = *byTime[got.time];
        ASSERT_EQ(got.entities.size(), want.entities.size()) << got.time;
        for (const FteFrameEntity& w : want.entities) {
            ASSERT_TRUE(got.entities.count(w.entity));
            const Entity& e = got.entities.at(w.entity);
            EXPECT_EQ(e.effects, (int)(w.effects & 0xFF)) << w.entity;
            EXPECT_EQ(e.alpha, w.alpha) << w.entity;
            EXPECT_EQ(e.frame, w.frame) << w.entity;
            EXPECT_EQ(e.skin, w.skin) << w.entity;
            for (int k = 0; k < 3; k++) EXPECT_NEAR(e.origin[k], w.origin[k], 1e-4) << w.entity;
        }
    }
}

// The codes of a demo's messages, in order.
std::vector<int> Codes(DemoRecord* demo) {
    std::vector<int> codes;
    for (DemoBlock* block = demo->firstBlock; block; block = block->next) {
        DemoMessage* first = nullptr;
        EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
        for (DemoMessage* m = first; m; m = m->next) codes.push_back(m->code);
    }
    return codes;
}

// A level with FTE's prefix but without replacement deltas is sent the plain
// way already (client data, stats and entity updates of its own): the
// rewrite keeps those messages and makes no client data of its own.
TEST(PlainRewrite, LevelsWithoutReplacementDeltasKeepTheirClientData) {
    for (const char* level : {"FTE2/0x20:666+x", "FTE2/0x01:999/0x12+x", "FTE2/0x02:15"}) {
        SCOPED_TRACE(level);
        TempDir dir;
        fs::path path = dir.path() / "made.dem";
        CommandOutput(std::string("\"") + DEMOGEN_EXE + "\" protocols \"" + path.string() + "\" " +
                      level + " 2>&1");
        std::vector<fs::path> rewritten = Convert(path, dir.path() / "levels", true);
        ASSERT_EQ(rewritten.size(), 1u);
        DemoPtr original = ReadDemo(path);
        DemoPtr out = ReadDemo(rewritten[0]);
        ASSERT_TRUE(original && out);
        std::vector<int> before = Codes(original.get()), after = Codes(out.get());
        auto count = [](const std::vector<int>& codes, int code) {
            return std::count(codes.begin(), codes.end(), code);
        };
        EXPECT_GT(count(before, 15), 0);
        EXPECT_EQ(count(after, 15), count(before, 15));
        EXPECT_EQ(count(after, kSvcUpdateStat), count(before, kSvcUpdateStat));
        EXPECT_EQ(DecodePlain(out.get()).size(), 1u);
    }
}

}  // namespace

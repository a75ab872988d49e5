// Synthetic Quake demo generator (protocols 15, 666 and 999).
//
// DemoBuilder assembles demo files message by message, writing every payload
// byte itself from the protocol's byte layout, so that tests can check the
// conversion core against bytes that were never produced by the core. It keeps
// the protocol state as a client does (set by each server info, changed by
// svc_version) and sizes coordinates and angles from it. MakeOneGoDemo builds whole multi-level
// recordings shaped like those real engines write, and StitchRealLevels glues
// real one-level recordings into arbitrarily large ones for benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Server message codes of the Quake protocol.
enum DemoGenCode : uint8_t {
    kMsgBad = 0,
    kMsgNop = 1,
    kMsgDisconnect = 2,
    kMsgUpdateStat = 3,
    kMsgVersion = 4,
    kMsgSetView = 5,
    kMsgSound = 6,
    kMsgTime = 7,
    kMsgPrint = 8,
    kMsgStuffText = 9,
    kMsgSetAngle = 10,
    kMsgServerInfo = 11,
    kMsgLightStyle = 12,
    kMsgUpdateName = 13,
    kMsgUpdateFrags = 14,
    kMsgClientData = 15,
    kMsgStopSound = 16,
    kMsgUpdateColors = 17,
    kMsgParticle = 18,
    kMsgDamage = 19,
    kMsgSpawnStatic = 20,
    kMsgSpawnBinary = 21,
    kMsgSpawnBaseline = 22,
    kMsgTempEntity = 23,
    kMsgSetPause = 24,
    kMsgSignonNum = 25,
    kMsgCenterPrint = 26,
    kMsgKilledMonster = 27,
    kMsgFoundSecret = 28,
    kMsgSpawnStaticSound = 29,
    kMsgIntermission = 30,
    kMsgFinale = 31,
    kMsgCdTrack = 32,
    kMsgSellScreen = 33,
    kMsgCutscene = 34,
    kMsgSkybox = 37,
    kMsgBf = 40,
    kMsgFog = 41,
    kMsgSpawnBaseline2 = 42,
    kMsgSpawnStatic2 = 43,
    kMsgSpawnStaticSound2 = 44,
    kMsgAchievement = 52,
    kMsgLocalSound = 56,
    // Codes of levels whose server info carries FTE's extension prefix.
    kMsgFteSpawnStatic = 21,
    kMsgFteStatByte = 51,
    kMsgFtePrecache = 54,
    kMsgFteTrailParticles = 60,
    kMsgFtePointParticles = 61,
    kMsgFtePointParticle = 62,
    kMsgFteSpawnBaseline = 66,
    kMsgFteStatString = 78,
    kMsgFteStatFloat = 79,
    kMsgFteCsqc = 83,
    kMsgFteVoiceChat = 84,
    kMsgFteSetAngleDelta = 85,
    kMsgFteEntities = 86,
};

// Protocol numbers and the RMQ (999) flag bits that change sizes.
constexpr int32_t kNetQuakeProtocol = 15;
constexpr int32_t kFitzQuakeProtocol = 666;
constexpr int32_t kRmqProtocol = 999;
constexpr uint32_t kFlagShortAngle = 0x02;
constexpr uint32_t kFlagFloatAngle = 0x04;
constexpr uint32_t kFlag24BitCoord = 0x08;
constexpr uint32_t kFlagFloatCoord = 0x10;
constexpr uint32_t kFlagInt32Coord = 0x80;
constexpr uint32_t kFlagMoreFlags = 0x80000000u;
// Extension markers vkQuake's server puts before the protocol number.
constexpr uint32_t kMarkerFte2 = 0x32455446u;  // "FTE2"
constexpr uint32_t kMarkerFtex = 0x58455446u;  // "FTEX"

// FTE2 extension flags (after the "FTE2" marker) and the FTEX one vkQuake reads.
constexpr uint32_t kFtePrydonCursor = 0x01;
constexpr uint32_t kFteVoiceChat = 0x02;
constexpr uint32_t kFteReplacementDeltas = 0x08;
constexpr uint32_t kFtePredInfo = 0x20;
constexpr uint32_t kFteCsqc = 0x40000000u;

// One FTE entity delta: its bits (bits 7, 15 and 23, which announce the next
// byte of bits, are set by the builder as needed) and the values that decide
// the size of its fields.
struct FteDelta {
    uint32_t bits = 0;
    uint8_t predBits = 0;   // with bit 6: forward, side, up, move type, velocities, msec, 0x80
    uint8_t boneFlags = 0;  // with bit 18: 0x80 bone data (boneCount x 7 shorts), 0x40 base bone
    uint8_t boneCount = 0;
    uint8_t drawFlags = 0;    // with bit 19: (drawFlags & 7) == 7 adds the light byte
    uint32_t tagEntity = 1;   // with bit 20: 0x8000 and above take a third byte
    bool emitEffect = false;  // with bit 22: a second effect short
    uint8_t weaponFrame = 0;  // predBits 0x80 without prediction info: 0x80 adds a byte
};

// One entry of FTE's entity updates: a removal (entity 0: "reset all") or a
// delta. Numbers of 0x4000 and above, or with longNumber, take a third byte.
struct FteEntityChange {
    uint32_t entity = 1;
    bool remove = false;
    FteDelta delta;
    bool longNumber = false;
};

// A protocol number with its 999 flags (0 for any other protocol).
struct BuilderProtocol {
    int32_t number = kNetQuakeProtocol;
    uint32_t flags = 0;
    bool operator==(const BuilderProtocol&) const = default;
};

// Bytes of one coordinate: 4 with float or int32 coords, 3 with 24-bit ones,
// else 2. The flags decide, not the number: a version message naming 15 or
// 666 keeps the flags of a 999 server info, and they are 0 outside 999.
size_t CoordWidth(const BuilderProtocol& protocol);
// Bytes of one angle: 4 with float angles, 2 with short ones, else 1.
size_t AngleWidth(const BuilderProtocol& protocol);

// Where the builder put one message: the block, the offset of its code byte
// within the block's message bytes, its code and its payload size.
struct DemoGenMessage {
    size_t block;
    size_t offset;
    uint8_t code;
    size_t payloadSize;
    bool operator==(const DemoGenMessage&) const = default;
};

// What a level's messages set for its intermission screen, as the engine's
// client keeps it from the level's server info on: the time of the frame
// (block) of the first intermission or finale (the last time written up to
// and including that block), the kills, total kills, secrets and total
// secrets stats (stats 14, 12, 13 and 11, set by UpdateStat, FteStatByte
// and FteStatFloat in a level with FTE's prefix, counted up by
// KilledMonster and FoundSecret) at that intermission or finale, else as
// the level leaves them, and the name UpdateName gave the view entity's
// player slot (SetView's entity less one), cut to 31 bytes.
struct LevelScreen {
    std::optional<float> finish;
    std::optional<int32_t> kills, totalKills, secrets, totalSecrets;
    std::optional<std::string> player;
    bool operator==(const LevelScreen&) const = default;
};

// Builds a demo file in memory: the CD-track line, then blocks of messages.
// Every message helper appends one message (code byte and payload) to the
// current block; a message added before any Block() call opens a block with
// zero view angles. Fixed-size fields are filled with varying but
// deterministic bytes, so two builders fed the same calls give the same file.
//
// Sizes follow the protocol state: protocol 15 until the first ServerInfo,
// then the protocol (and 999 flags) of the last ServerInfo, or the number of a
// later Version (flags kept). Coordinates (C) and angles (A) take the widths
// of CoordWidth and AngleWidth. Protocol 15 is written as quakespasm's client
// reads it: the extension bits of client data and sound and the codes 37-56
// carry their data in every protocol; entity bit 0x8000 is U_EXTEND1 in 666
// and 999 and Nehahra's U_TRANS otherwise. Any other protocol number is
// written with the protocol-15 layout.
class DemoBuilder {
   public:
    // cdLine is the first line without its line feed; any text is allowed so
    // that malformed first lines can be made.
    explicit DemoBuilder(std::string cdLine = "-1");

    // Starts a new block with the three raw view-angle words.
    DemoBuilder& Block(uint32_t angle0 = 0, uint32_t angle1 = 0, uint32_t angle2 = 0);
    // Makes the current block's length field say `length` instead of the
    // number of message bytes it holds.
    DemoBuilder& DeclaredLength(uint32_t length);

    // Appends a message with exactly these payload bytes (the protocol state
    // is left alone, whatever the code).
    DemoBuilder& Raw(uint8_t code, const std::vector<uint8_t>& payload);

    DemoBuilder& Bad();
    DemoBuilder& Nop();
    DemoBuilder& Disconnect();
    DemoBuilder& UpdateStat(uint8_t stat = 0, int32_t value = 0);
    // Protocol number as a 32-bit value; the builder's protocol becomes it and
    // keeps its flags.
    DemoBuilder& Version(int32_t protocol = 15);
    DemoBuilder& SetView(uint16_t entity = 1);
    // Flags, [volume if 0x01], [attenuation if 0x02], entity and channel (3
    // bytes with 0x08 SND_LARGEENTITY, else 2), sound index (2 bytes with 0x10
    // SND_LARGESOUND, else 1), 3C origin.
    // In a level with FTE's prefix, 0x04 adds a byte of flags 8-15, and under
    // replacement deltas 0x80 (a byte), 0x40 (a short), 0x100 (three shorts)
    // and 0x20 (a short) add fields before the entity.
    DemoBuilder& Sound(uint16_t flags = 0);
    // Under FTE's prediction info an input-ack short follows the time.
    DemoBuilder& Time(float seconds);
    DemoBuilder& Print(const std::string& text);
    DemoBuilder& StuffText(const std::string& text);
    // 3A.
    DemoBuilder& SetAngle();
    // Protocol long, [flags long in 999], one client, coop, level name, model
    // names closed by an empty text, sound names closed by an empty text. The
    // longs of `prefix` (FTE's extension markers and their flags) go before the
    // protocol number. The builder's protocol becomes `protocol`, its flags
    // 0 outside 999.
    // Under the prefix's FTE2 flag kFtePredInfo the game folder text follows
    // the protocol (and its flags). The level's FTE extensions become those
    // of the prefix (none without one).
    DemoBuilder& ServerInfo(const std::string& levelName, const std::vector<std::string>& models,
                            const std::vector<std::string>& sounds, BuilderProtocol protocol = {},
                            const std::vector<uint32_t>& prefix = {},
                            const std::string& gameFolder = "");
    DemoBuilder& LightStyle(uint8_t style, const std::string& pattern);
    DemoBuilder& UpdateName(uint8_t player, const std::string& name);
    DemoBuilder& UpdateFrags(uint8_t player = 0, int16_t frags = 0);
    // bits0 and bits1 form the 16-bit field mask; with 0x8000 (SU_EXTEND1 in
    // bits1) the byte extend1 follows and supplies bits 16-23, and with 0x80
    // in extend1 (SU_EXTEND2) the byte extend2 supplies bits 24-31. One byte
    // follows per field bit (0x1-0x80, 0x1000-0x4000, bits 16-22, 24, 25),
    // besides the twelve fixed bytes.
    DemoBuilder& ClientData(uint8_t bits0, uint8_t bits1, uint8_t extend1 = 0, uint8_t extend2 = 0);
    DemoBuilder& StopSound();
    DemoBuilder& UpdateColors(uint8_t player = 0, uint8_t colors = 0);
    // 3C origin, three direction bytes, count, colour.
    DemoBuilder& Particle();
    // Armour, blood, 3C origin.
    DemoBuilder& Damage();
    // Model, frame, colormap, skin, then 3 x (C origin, A angle).
    DemoBuilder& SpawnStatic();
    DemoBuilder& SpawnBinary();
    // Entity short, then the fields of SpawnStatic.
    DemoBuilder& SpawnBaseline(uint16_t entity = 1);
    // Types 0 to 13 get their protocol size (3C, a short and 6C, or 3C and two
    // bytes); any other type is written as the type byte alone, since the
    // protocol gives it no size.
    // In a level with FTE's prefix, types 55 and 56 (DP rain and snow: 9C, a
    // short and a byte) are defined too, and under replacement deltas a
    // beam's entity takes a third byte from 0x8000 on.
    DemoBuilder& TempEntity(uint8_t type, uint32_t beamEntity = 1);
    DemoBuilder& SetPause(uint8_t paused = 0);
    DemoBuilder& SignonNum(uint8_t stage);
    DemoBuilder& CenterPrint(const std::string& text);
    DemoBuilder& KilledMonster();
    DemoBuilder& FoundSecret();
    // 3C origin, sound index, volume, attenuation.
    DemoBuilder& SpawnStaticSound();
    DemoBuilder& Intermission();
    DemoBuilder& Finale(const std::string& text);
    DemoBuilder& CdTrack(uint8_t track, uint8_t loopTrack);
    DemoBuilder& SellScreen();
    DemoBuilder& Cutscene(const std::string& text);
    // Sky box name text (code 37).
    DemoBuilder& Skybox(const std::string& name);
    // Bonus flash (code 40), no payload.
    DemoBuilder& Bf();
    // Density, red, green, blue bytes, then the fade time as a short (code 41).
    DemoBuilder& Fog();
    // Entity short, bits byte, model (short with 0x01 B_LARGEMODEL, else
    // byte), frame (short with 0x02 B_LARGEFRAME, else byte), colormap, skin,
    // 3 x (C, A), [alpha if 0x04 B_ALPHA], [scale if 0x08 B_SCALE] (code 42).
    DemoBuilder& SpawnBaseline2(uint16_t entity, uint8_t bits);
    // The fields of SpawnBaseline2 without the entity short (code 43).
    DemoBuilder& SpawnStatic2(uint8_t bits);
    // 3C origin, sound index short, volume, attenuation (code 44).
    DemoBuilder& SpawnStaticSound2();
    // Achievement name text (code 52).
    DemoBuilder& Achievement(const std::string& name);
    // Mask byte, then the sound index: a short with 0x10, else a byte (code 56).
    DemoBuilder& LocalSound(uint8_t mask = 0);
    // code must be 128 to 255: its low seven bits are field flags. With 0x01
    // (U_MOREBITS) the byte moreBits follows and supplies flags 0x0100-0x8000.
    // In 666 and 999, 0x8000 (U_EXTEND1) adds the byte extend1 (flags 16-23)
    // and 0x80 in extend1 (U_EXTEND2) the byte extend2 (flags 24-31), both
    // before the entity number; the five extension fields (alpha, scale,
    // frame2, model2, lerp finish) follow the origins and angles. In other
    // protocols extend1 and extend2 are not written, and 0x8000 (U_TRANS)
    // adds float a and float alpha after the angles, with a third float when
    // transFullbright (a is then 2.0: 12 bytes instead of 8).
    DemoBuilder& EntityUpdate(uint8_t code, uint8_t moreBits = 0, uint8_t extend1 = 0,
                              uint8_t extend2 = 0, bool transFullbright = false);

    // FTE's messages (levels with the prefix; the builder does not check).
    // Code 86: under prediction info an ack short, the time, the entries, the
    // closing number 0.
    DemoBuilder& FteEntities(float seconds, const std::vector<FteEntityChange>& changes);
    DemoBuilder& FteSpawnStatic(const FteDelta& delta);                        // code 21
    DemoBuilder& FteSpawnBaseline(uint32_t entity, const FteDelta& delta);     // code 66
    DemoBuilder& FteStatByte(uint8_t stat, uint8_t value);                     // code 51
    DemoBuilder& FtePrecache(uint16_t kindAndIndex, const std::string& name);  // code 54
    DemoBuilder& FteTrailParticles();  // code 60: entity, effect, 6C
    DemoBuilder& FtePointParticles();  // code 61: effect, 6C, count
    DemoBuilder& FtePointParticle();   // code 62: effect, 3C
    DemoBuilder& FteStatString(uint8_t stat, const std::string& text);  // code 78
    DemoBuilder& FteStatFloat(uint8_t stat, float value);               // code 79
    DemoBuilder& FteVoiceChat(int16_t count);  // code 84: 3 bytes, count, count bytes
    DemoBuilder& FteSetAngleDelta();           // code 85: 3 angles of 2 bytes (4 if float)
    // The level's FTE2 flags, and whether its server info had the prefix.
    uint32_t FteExtensions() const { return fteExtensions_; }
    bool Fte() const { return fte_; }

    // The whole file: first line, line feed, every block with its length.
    std::vector<uint8_t> Bytes() const;
    // Writes Bytes() to path; false when the file cannot be written.
    bool WriteFile(const std::string& path) const;

    // Byte offset of block `index` within Bytes().
    size_t BlockOffset(size_t index) const;
    size_t BlockCount() const { return blocks_.size(); }
    // Number of messages appended so far, over all blocks.
    size_t MessageCount() const { return messages_.size(); }
    // Every message appended so far, in order.
    const std::vector<DemoGenMessage>& Messages() const { return messages_; }
    // Byte offset of a message's code byte within Bytes().
    size_t MessageOffset(const DemoGenMessage& message) const;
    // The protocol state that the next message is written with.
    BuilderProtocol Protocol() const { return protocol_; }
    // What the messages since the last ServerInfo set for the intermission
    // screen (Raw messages are not looked at).
    LevelScreen Screen() const;

   private:
    // The client's state behind Screen().
    struct ScreenState {
        std::optional<int32_t> stats[4];  // kills, total kills, secrets, total secrets
        std::optional<int32_t> atFinish[4];
        bool finished = false;
        size_t finishBlock = 0;
        std::optional<float> lastTime;
        std::optional<float> finishTime;
        int32_t viewEntity = 0;
        std::optional<std::string> names[256];
    };
    void NoteTime(float seconds);
    void NoteStat(uint8_t stat, int32_t value);
    void NoteFinish();

    struct PendingBlock {
        uint32_t angles[3] = {0, 0, 0};
        std::optional<uint32_t> declaredLength;
        std::vector<uint8_t> messages;
    };

    PendingBlock& CurrentBlock();
    DemoBuilder& Message(uint8_t code, const std::vector<uint8_t>& payload);
    DemoBuilder& Filled(uint8_t code, size_t length);
    DemoBuilder& TextMessage(uint8_t code, const std::string& text);
    void AppendFiller(std::vector<uint8_t>& out, size_t count);
    void AppendCoords(std::vector<uint8_t>& out, size_t count);
    void AppendOriginsAndAngles(std::vector<uint8_t>& out);
    void AppendBaseline2(std::vector<uint8_t>& out, uint8_t bits);
    void AppendFteDelta(std::vector<uint8_t>& out, const FteDelta& delta);
    void AppendFteEntity(std::vector<uint8_t>& out, uint32_t entity);
    bool Extended() const;

    std::string cdLine_;
    std::vector<PendingBlock> blocks_;
    std::vector<DemoGenMessage> messages_;
    BuilderProtocol protocol_;
    bool fte_ = false;
    uint32_t fteExtensions_ = 0;
    uint32_t fillerState_ = 0x2545F491u;
    ScreenState screen_;
};

// A message of a level that changes its intermission screen.
struct LevelEvent {
    enum Kind : uint8_t {
        kStat,       // UpdateStat(stat, value)
        kStatByte,   // FteStatByte(stat, value)
        kStatFloat,  // FteStatFloat(stat, floatValue)
        kKilled,     // KilledMonster()
        kSecret,     // FoundSecret()
        kIntermission,
        kFinale,    // Finale(text)
        kCutscene,  // Cutscene(text)
        kName,      // UpdateName(stat as the slot, text)
        kView,      // SetView(value as the entity)
    };
    Kind kind;
    uint8_t stat = 0;
    int32_t value = 0;
    float floatValue = 0;
    std::string text;
};

// One level of a synthetic one-go recording.
struct LevelOptions {
    std::string map = "e1m1";  // world model becomes maps/<map>.bsp
    std::string levelName;     // server-info title; empty picks one from the map
    int frames = 40;           // ordinary frame blocks while the level runs
    // Time the game announces at the level's end, e.g. "1:23"; none when unset.
    std::optional<std::string> announcedTime;
    // Sends the time as separate prints around each ':' ("1", ":", "05").
    bool splitTime = false;
    // Adds centre-printed "Grenade " and "Ogre-Grenade" notices to the frames.
    bool grenadeNotice = false;
    // Puts a "Grenade " notice between the announcement and the time prints.
    bool grenadeNoticeInAnnouncement = false;
    // Closing blocks. Unset means as a real recording: a "reconnect\n" block
    // after every level but the last, a disconnect block after the last.
    std::optional<bool> endWithReconnect;
    std::optional<bool> endWithDisconnect;
    // Protocol of the level's server info; each level may have its own.
    BuilderProtocol protocol;
    // Longs written before the protocol number (FTE's extension markers).
    // A level whose prefix starts with "FTE2" is written as vkQuake writes
    // one: baselines as code 66, statics as code 21, stats as codes 3, 51
    // and 79, one svc_time at its start and the frames' times in code 86
    // (the first carrying "reset all"); with extensions its frames use every
    // FTE message its flags allow. The lone "cmd pext\n" block goes in front
    // of a first level with the prefix, and of one that follows a level
    // without it (vkQuake's server asks again when its extensions come back).
    std::vector<uint32_t> serverInfoPrefix;
    // The game folder written under FTE's prediction info.
    std::string gameFolder;
    // The name the level's sign-on gives player slot 0 (the view's).
    std::string player = "player";
    // Blocks written after the frames (before the announcement), one per
    // event, each with a time 0.5 s after the one before.
    std::vector<LevelEvent> events;
    // Uses everything the protocol reads beyond the plain protocol-15 rules:
    // codes 37, 40-44, 52 and 56, client-data and sound extension bits, and
    // entity bit 0x8000 (Nehahra transparency in 15, U_EXTEND1 and the five
    // extension fields in 666 and 999). Without it the level's frames never set
    // a bit whose meaning differs between the plain and the engine's reading.
    bool extensions = false;
};

// A whole recording over the given levels, deterministic for equal input.
// lengths (when given) receives the game time each level's svc_time
// messages span, last minus first; negative for a level with fewer than two.
// screens (when given) receives each level's Screen() at its end.
// cdTrackLine is the file's first line without its line feed: "-1", or the
// CD track forced when recording ("2" for `record run e1m1 2`).
std::vector<uint8_t> MakeOneGoDemo(const std::vector<LevelOptions>& levels,
                                   std::vector<float>* lengths = nullptr,
                                   std::vector<LevelScreen>* screens = nullptr,
                                   const std::string& cdTrackLine = "-1");
// The same recording as a builder, so that tests can see where every message
// went (Messages()); MakeOneGoDemo(levels) is BuildOneGoDemo(levels).Bytes().
DemoBuilder BuildOneGoDemo(const std::vector<LevelOptions>& levels,
                           std::vector<float>* lengths = nullptr,
                           std::vector<LevelScreen>* screens = nullptr,
                           const std::string& cdTrackLine = "-1");

// The levels of the bundled sample (samples/quorlan-sample.dem).
std::vector<LevelOptions> SampleLevels();

// One-go recording over the given maps with default level options and a
// distinct announced time on every level.
std::vector<LevelOptions> LevelsForMaps(const std::vector<std::string>& maps);

// `count` blocks of ordinary frame messages and no server info.
std::vector<uint8_t> MakeFrameBlocksDemo(int count);

// Outcome of StitchRealLevels.
struct StitchResult {
    bool ok = false;
    std::string error;  // what went wrong when !ok
    uint64_t bytesWritten = 0;
    int levels = 0;           // input recordings copied
    int reconnectBlocks = 0;  // "reconnect\n" blocks added between levels
};

// Writes to outPath a one-go recording made of the input demos, taken in turn
// and repeated until the output holds at least targetBytes. Only the block
// framing of the inputs is read; each input's final disconnect block is
// dropped except after the last level, and every level but the last is
// followed by a time announcement and a "reconnect\n" block. Streams block by
// block, so the output may be far larger than memory allows.
StitchResult StitchRealLevels(const std::vector<std::string>& inputs, uint64_t targetBytes,
                              const std::string& outPath);

// Writes to outPath one level of at least targetBytes made of one real
// recording of one level: its blocks in order up to its middle (the
// signon and the server-info among them), then either the blocks of its
// second half, its last one left out, repeated until the target is met, or
// (emptyPrints) blocks of 3,995 empty svc_print messages each; then a lone
// disconnect. Streams block by block. levels is 1 on success.
StitchResult StitchOneLevel(const std::string& input, uint64_t targetBytes,
                            const std::string& outPath, bool emptyPrints);

// The text announced as level `index`'s recorded time by StitchRealLevels.
std::string StitchedLevelTime(int index);

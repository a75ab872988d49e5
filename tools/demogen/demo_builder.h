// Synthetic Quake demo generator (protocol 15).
//
// DemoBuilder assembles demo files message by message, writing every payload
// byte itself, so that tests can check the conversion core against bytes that
// were never produced by the core. MakeOneGoDemo builds whole multi-level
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
};

// Builds a demo file in memory: the CD-track line, then blocks of messages.
// Every message helper appends one message (code byte and payload) to the
// current block; a message added before any Block() call opens a block with
// zero view angles. Fixed-size fields are filled with varying but
// deterministic bytes, so two builders fed the same calls give the same file.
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

    // Appends a message with exactly these payload bytes.
    DemoBuilder& Raw(uint8_t code, const std::vector<uint8_t>& payload);

    DemoBuilder& Bad();
    DemoBuilder& Nop();
    DemoBuilder& Disconnect();
    DemoBuilder& UpdateStat(uint8_t stat = 0, int32_t value = 0);
    DemoBuilder& Version(int32_t protocol = 15);
    DemoBuilder& SetView(uint16_t entity = 1);
    // Size follows from flags: volume byte with 0x01, attenuation with 0x02.
    DemoBuilder& Sound(uint8_t flags = 0);
    DemoBuilder& Time(float seconds);
    DemoBuilder& Print(const std::string& text);
    DemoBuilder& StuffText(const std::string& text);
    DemoBuilder& SetAngle();
    // Header (protocol 15, one client, coop), level name, model names closed
    // by an empty text, sound names closed by an empty text.
    DemoBuilder& ServerInfo(const std::string& levelName, const std::vector<std::string>& models,
                            const std::vector<std::string>& sounds);
    DemoBuilder& LightStyle(uint8_t style, const std::string& pattern);
    DemoBuilder& UpdateName(uint8_t player, const std::string& name);
    DemoBuilder& UpdateFrags(uint8_t player = 0, int16_t frags = 0);
    // b0 and b1 form the 16-bit field mask; one byte follows per field bit.
    DemoBuilder& ClientData(uint8_t bits0, uint8_t bits1);
    DemoBuilder& StopSound();
    DemoBuilder& UpdateColors(uint8_t player = 0, uint8_t colors = 0);
    DemoBuilder& Particle();
    DemoBuilder& Damage();
    DemoBuilder& SpawnStatic();
    DemoBuilder& SpawnBinary();
    DemoBuilder& SpawnBaseline(uint16_t entity = 1);
    // Types 0 to 13 get their protocol size; any other type is written as the
    // type byte alone, since the protocol gives it no size.
    DemoBuilder& TempEntity(uint8_t type);
    DemoBuilder& SetPause(uint8_t paused = 0);
    DemoBuilder& SignonNum(uint8_t stage);
    DemoBuilder& CenterPrint(const std::string& text);
    DemoBuilder& KilledMonster();
    DemoBuilder& FoundSecret();
    DemoBuilder& SpawnStaticSound();
    DemoBuilder& Intermission();
    DemoBuilder& Finale(const std::string& text);
    DemoBuilder& CdTrack(uint8_t track, uint8_t loopTrack);
    DemoBuilder& SellScreen();
    DemoBuilder& Cutscene(const std::string& text);
    // code must be 128 to 255: its low seven bits are field flags; with flag
    // 0x01 the extra flag byte follows and supplies flags 0x0100 to 0x8000.
    DemoBuilder& EntityUpdate(uint8_t code, uint8_t extraFlags = 0);

    // The whole file: first line, line feed, every block with its length.
    std::vector<uint8_t> Bytes() const;
    // Writes Bytes() to path; false when the file cannot be written.
    bool WriteFile(const std::string& path) const;

    // Byte offset of block `index` within Bytes().
    size_t BlockOffset(size_t index) const;
    size_t BlockCount() const { return blocks_.size(); }
    // Number of messages appended so far, over all blocks.
    size_t MessageCount() const { return messageCount_; }

   private:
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

    std::string cdLine_;
    std::vector<PendingBlock> blocks_;
    size_t messageCount_ = 0;
    uint32_t fillerState_ = 0x2545F491u;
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
};

// A whole recording over the given levels, deterministic for equal input.
// lengths (when given) receives the game time each level's svc_time
// messages span, last minus first; negative for a level with fewer than two.
std::vector<uint8_t> MakeOneGoDemo(const std::vector<LevelOptions>& levels,
                                   std::vector<float>* lengths = nullptr);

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

// The text announced as level `index`'s recorded time by StitchRealLevels.
std::string StitchedLevelTime(int index);

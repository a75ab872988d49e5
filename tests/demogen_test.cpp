// Tests of the synthetic demo generator: payload encoding, block framing,
// whole recordings, the demogen command and the stitcher of real demos.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo_builder.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are put together least significant first, so E7 03 00 00 gives 999. The top byte is
// cast before its shift because a byte promotes to int, and shifting one of 0x80 or more by 24
// would reach the sign bit. Nothing checks the range: the caller must make sure that four bytes
// exist from at onwards.
uint32_t U32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// ---------------------------------------------------------------------------
// An independent reading of demo bytes, used to check what the generator makes.

struct Message {
    // The code byte is kept apart from the payload, so payload.size() compares directly with the
    // sizes in the protocol rules.
    uint8_t code;
    Bytes payload;
    std::string Text() const {  // payload as text, without its zero byte
        // The last byte is dropped without looking at it, so the result is the real text just for
        // messages whose payload ends in the terminator. On other messages it is harmless raw
        // data, which callers rule out by also testing the code. An empty payload gives an empty
        // string instead of stepping back before its beginning.
        return std::string(payload.begin(), payload.end() - (payload.empty() ? 0 : 1));
    }
};

// One framed block: a 16-byte header, then length bytes of messages. offset is the position of the
// header in the file, not of the body, so failures can name a place in the bytes.
struct Block {
    size_t offset;
    uint32_t length;
    // Kept as raw 32-bit patterns, since no check here needs them as numbers and a conversion to
    // float could hide a changed bit.
    uint32_t angles[3];
    Bytes body;
    std::vector<Message> messages;
};

// Blocks stand in file order. The checks below depend on that, because they find levels by
// counting level starts and look at the neighbours of a block by index.
struct Demo {
    std::string firstLine;
    std::vector<Block> blocks;
};

// Length of a zero-terminated text starting at p, terminator included; 0 if
// the text runs past end.
size_t TextLength(const uint8_t* p, const uint8_t* end) {
    // An empty text has length 1, its zero byte alone, so the result 0 is free to mean that no
    // terminator was found before end. The server info case below uses the same value 1 to notice
    // the end of a list.
    for (const uint8_t* q = p; q < end; ++q) {
        if (*q == 0) return static_cast<size_t>(q - p) + 1;
    }
    return 0;
}

// Payload size of the message whose code is at p, by the protocol's rules;
// -1 when the code is undefined or the payload runs past end.
long PayloadSize(const uint8_t* p, const uint8_t* end) {
    // The code byte is read without a check, so p must be below end. From here on p points at the
    // payload and avail counts the bytes left for it, which may be 0 for a code that ends its
    // block.
    const uint8_t code = *p++;
    const auto avail = end - p;
    auto fixed = [&](long n) { return avail >= n ? n : -1; };
    // Handles a text that follows skip fixed bytes, and counts both. Light style 5 with the text
    // "a" has one style byte, then two text bytes, so the size is 3. The check on avail comes
    // first so that p + skip cannot point beyond end.
    auto text = [&](long skip) -> long {
        if (avail < skip) return -1;
        size_t n = TextLength(p + skip, end);
        return n ? skip + static_cast<long>(n) : -1;
    };
    // Codes from 128 upwards are entity updates whose low seven bits are themselves flags. Bit
    // 0x01 announces a further flag byte, which lands in bits 8 to 15 and counts as payload. For
    // code 0x81 followed by 0x40, that byte gives size 1, and flag 0x4000 then makes the entity
    // number two bytes, for a total of 3.
    if (code >= 128) {
        unsigned flags = code & 0x7F;
        long size = 0;
        if (flags & 0x01) {
            if (avail < 1) return -1;
            flags |= p[0] << 8;
            size = 1;
        }
        size += (flags & 0x4000) ? 2 : 1;
        // These flags stand for one-byte fields. Code 0xD0 has 0x10 and 0x40 set, so the size is
        // one byte of entity number plus two, which is 3. Flag 0x20 is left out on purpose of the
        // sum, because it carries no data.
        for (unsigned bit : {0x10u, 0x40u, 0x100u, 0x200u, 0x400u, 0x800u, 0x1000u, 0x2000u})
            size += (flags & bit) ? 1 : 0;
        // These three are the origin coordinates at two bytes each, so code 0x8E gives 1 + 6 = 7.
        // Coordinates of two bytes and angles of one are the widths of protocol 15; tests with
        // other widths use the builder's message list instead of this reader.
        for (unsigned bit : {0x02u, 0x04u, 0x08u}) size += (flags & bit) ? 2 : 0;
        return fixed(size);
    }
    switch (code) {
        case 0:
        case 1:
        case 2:
        case 21:
        case 27:
        case 28:
        case 30:
        case 33:
            return 0;
        case 3:
            return fixed(5);
        case 4:
        case 7:
            return fixed(4);
        case 5:
        case 16:
        case 17:
        case 32:
            return fixed(2);
        case 10:
        case 14:
            return fixed(3);
        case 18:
            return fixed(11);
        case 19:
            return fixed(8);
        case 20:
            return fixed(13);
        case 22:
            return fixed(15);
        case 24:
        case 25:
            return fixed(1);
        case 29:
            return fixed(9);
        case 8:
        case 9:
        case 26:
        case 31:
        case 34:
            return text(0);
        case 12:
        case 13:
            return text(1);
        // A sound starts with its mask byte, which has to be present before it can be read. Bit 0
        // adds a volume byte and bit 1 an attenuation byte to the ten fixed ones, so mask 3 gives
        // 12.
        case 6:
            if (avail < 1) return -1;
            return fixed(10 + (p[0] & 1) + ((p[0] >> 1) & 1));
        case 15: {
            if (avail < 2) return -1;
            // Client data opens with a 16-bit word of flags, low byte first, and 14 bytes are
            // there whatever it says, the word included. Each listed flag adds one byte: a low
            // byte of 0xFF alone gives 14 + 8 = 22, and a high byte of 0x70 alone gives 14 + 3 =
            // 17.
            unsigned bits = p[0] | p[1] << 8;
            long size = 14;
            for (unsigned bit :
                 {0x1u, 0x2u, 0x4u, 0x8u, 0x10u, 0x20u, 0x40u, 0x80u, 0x1000u, 0x2000u, 0x4000u})
                size += (bits & bit) ? 1 : 0;
            return fixed(size);
        }
        case 23: {
            // Indexed by the temp entity type, and the sizes include the type byte itself. With
            // two-byte coordinates a single point takes 1 + 6 = 7, an entity number with two
            // points takes 1 + 2 + 12 = 15, and a point with two more bytes takes 9. The type is
            // checked against 13 first, which keeps the index inside the table.
            static const long kTempSizes[14] = {7, 7, 7, 7, 7, 15, 15, 7, 7, 15, 7, 7, 9, 15};
            if (avail < 1 || p[0] > 13) return -1;
            return fixed(kTempSizes[p[0]]);
        }
        case 11: {
            // Server info has six fixed bytes, four of them the protocol number, and then texts of
            // unknown length, so the size is found by walking them. The walk expects no flags word
            // and no prefix ahead of the protocol number. For the level name "e1m1" with two empty
            // lists it gives 6 + 5 + 1 + 1 = 13.
            long at = 6;
            if (avail < at) return -1;
            size_t n = TextLength(p + at, end);  // level name
            if (!n) return -1;
            at += static_cast<long>(n);
            // The two lists, models and then sounds, have no count; an empty text ends each. The
            // loop tests after reading, so an empty list still uses up its one zero byte, and a
            // list that runs off the block is refused.
            for (int list = 0; list < 2; ++list) {
                do {
                    n = TextLength(p + at, end);
                    if (!n) return -1;
                    at += static_cast<long>(n);
                } while (n != 1);
            }
            return at;
        }
        default:
            // An unknown code has no known size, so the messages behind it could not be located
            // either. The whole parse must give up here rather than guess.
            return -1;
    }
}

// Parses first line, block framing and every message; adds a test failure and
// returns false where the bytes do not follow the demo format.
bool ParseDemo(const Bytes& bytes, Demo& demo) {
    // The search for the line feed sets no limit on the first line and doesn't check what it says.
    // A line feed as the very first byte gives an empty firstLine, and a file that ends right
    // after the line feed is accepted with no blocks.
    size_t at = 0;
    while (at < bytes.size() && bytes[at] != '\n') ++at;
    if (at == bytes.size()) {
        ADD_FAILURE() << "no first line";
        return false;
    }
    demo.firstLine.assign(bytes.begin(), bytes.begin() + static_cast<long>(at));
    ++at;
    while (at < bytes.size()) {
        // A complete header must be left before any of its four words is read. This also keeps the
        // subtraction of 16 in the length check below from wrapping around.
        if (bytes.size() - at < 16) {
            ADD_FAILURE() << "block header cut at offset " << at;
            return false;
        }
        Block block{at,
                    U32At(bytes, at),
                    {U32At(bytes, at + 4), U32At(bytes, at + 8), U32At(bytes, at + 12)},
                    {},
                    {}};
        // Lengths from 1 to 65536 are accepted, as long as the body fits in what remains of the
        // file. The remaining size is worked out by subtraction, so a huge stated length cannot
        // overflow the comparison.
        if (block.length == 0 || block.length > 65536 || bytes.size() - at - 16 < block.length) {
            ADD_FAILURE() << "bad block length " << block.length << " at offset " << at;
            return false;
        }
        block.body.assign(bytes.begin() + static_cast<long>(at + 16),
                          bytes.begin() + static_cast<long>(at + 16 + block.length));
        const uint8_t* p = block.body.data();
        const uint8_t* end = p + block.body.size();
        // PayloadSize refuses a payload that would cross end, so p can land on end but never
        // beyond it. Leaving the loop normally therefore means that the messages fill the body
        // exactly, with no spare bytes.
        while (p < end) {
            long size = PayloadSize(p, end);
            if (size < 0) {
                ADD_FAILURE() << "bad message code " << int(*p) << " in block at offset " << at;
                // The broken block is not stored, but the ones before it stay in demo. Callers
                // should not use demo after a false result.
                return false;
            }
            block.messages.push_back({*p, Bytes(p + 1, p + 1 + size)});
            p += 1 + size;
        }
        at += 16 + block.length;
        demo.blocks.push_back(std::move(block));
    }
    return true;
}

// A file that is missing or cannot be opened gives an empty result, not an error. A test that
// compares two files has to check that one of them is not empty, or two missing files would count
// as equal.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message must be alone in its block: a reconnect or disconnect that shares a block with other
// messages does not count as a level boundary in these checks.
bool IsOnly(const Block& block, uint8_t code) {
    return block.messages.size() == 1 && block.messages[0].code == code;
}

bool IsReconnectBlock(const Block& block) {
    // The payload is compared byte for byte, line feed and zero included, so a command text that
    // merely begins with "reconnect" is not taken for the marker between levels.
    return IsOnly(block, kMsgStuffText) &&
           block.messages[0].payload == Bytes{'r', 'e', 'c', 'o', 'n', 'n', 'e', 'c', 't', '\n', 0};
}

bool IsDisconnectBlock(const Block& block) {
    return block.length == 1 && IsOnly(block, kMsgDisconnect);
}

// Map name of a level-start block (server info at message 1), else "".
std::string LevelStartMap(const Block& block) {
    // The server info is looked for as the second message alone, because a version banner print
    // comes first. An ordinary block gives the empty string, which the callers use as their test
    // for "not a level start".
    if (block.messages.size() < 2 || block.messages[1].code != kMsgServerInfo) return "";
    const Bytes& info = block.messages[1].payload;
    // The level name begins after the six fixed bytes, and the first model follows its zero.
    // ParseDemo has already made sure that these texts end inside the payload, so neither the loop
    // nor the string constructor needs a limit.
    size_t at = 6;
    while (info[at] != 0) ++at;  // level name
    std::string model(reinterpret_cast<const char*>(&info[at + 1]));
    EXPECT_EQ(model.rfind("maps/", 0), 0u) << model;
    EXPECT_EQ(model.substr(model.size() - 4), ".bsp") << model;
    // The first model is the map file itself. Five characters go from the front and four from the
    // back: "maps/e1m1.bsp" has 13, so substr(5, 4) gives "e1m1". Dots inside the map name survive
    // because the suffix is cut by length.
    return model.substr(5, model.size() - 9);
}

// level counts level starts from 0 and not map names, so a map that is played twice has two
// separate indexes. timePrints keeps the pieces as they were printed, because tests check how a
// time was split.
struct Announcement {
    size_t level;
    std::vector<std::string> timePrints;
};

// Every time announcement: the prints after "The recorded time was " up to
// "\n" in the same block, skipping centre prints, per level.
std::vector<Announcement> Announcements(const Demo& demo) {
    std::vector<Announcement> found;
    // Starts at -1 so that the first level start makes it 0. An announcement ahead of any level
    // start would turn into a huge index, which matches no level that a test expects.
    long level = -1;
    for (const Block& block : demo.blocks) {
        if (!LevelStartMap(block).empty()) ++level;
        for (size_t i = 0; i < block.messages.size(); ++i) {
            if (block.messages[i].code != kMsgPrint ||
                block.messages[i].Text() != "The recorded time was ")
                continue;
            Announcement a{static_cast<size_t>(level), {}};
            bool closed = false;
            for (size_t j = i + 1; j < block.messages.size() && !closed; ++j) {
                // A grenade notice can fall in the middle of an announcement. Skipping it keeps
                // the time whole; any other kind of message in between is reported by the next
                // check.
                if (block.messages[j].code == kMsgCenterPrint) continue;
                EXPECT_EQ(block.messages[j].code, kMsgPrint);
                if (block.messages[j].Text() == "\n")
                    closed = true;
                else
                    a.timePrints.push_back(block.messages[j].Text());
            }
            // The search stops at the end of the block, so an announcement that runs on into the
            // next block fails here. The pieces for "12:34:56" printed separately are "12", ":",
            // "34", ":", "56", and then the closing line feed, which is not stored.
            EXPECT_TRUE(closed) << "announcement without closing line feed";
            found.push_back(a);
        }
    }
    return found;
}

// Lets a time be compared as one string whether it was printed whole or in pieces.
std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

// Centre prints that the converter treats as grenade notices, per level.
std::vector<size_t> GrenadeNoticeLevels(const Demo& demo) {
    std::vector<size_t> levels;
    long level = -1;
    for (const Block& block : demo.blocks) {
        if (!LevelStartMap(block).empty()) ++level;
        for (const Message& m : block.messages) {
            // The text is taken before the code is known, which works because Text accepts any
            // payload. Matching is by prefix and respects case, and a level appears once per
            // notice, so the length of the result is the number of notices.
            std::string text = m.Text();
            if (m.code == kMsgCenterPrint &&
                (text.rfind("Grenade ", 0) == 0 || text.rfind("Ogre-Grenade", 0) == 0))
                levels.push_back(static_cast<size_t>(level));
        }
    }
    return levels;
}

// Checks the shape that real one-go recordings have: each level start right
// after a lone "reconnect\n" block (except the first), and exactly one lone
// disconnect block, at the very end. Returns the maps in order.
std::vector<std::string> CheckOneGoShape(const Demo& demo) {
    std::vector<std::string> maps;
    int disconnects = 0;
    for (size_t i = 0; i < demo.blocks.size(); ++i) {
        const Block& block = demo.blocks[i];
        std::string map = LevelStartMap(block);
        if (!map.empty()) {
            maps.push_back(map);
            EXPECT_EQ(block.messages[0].code, kMsgPrint);
            // The banner print begins with a control byte of value 2. Together with the code check
            // above, this ties a level start to the exact pair of print and server info that
            // LevelStartMap relies on.
            EXPECT_EQ(block.messages[0].payload.at(0), 0x02) << "version banner";
            // The first block of a recording has nothing before it, so it is excused. Any later
            // level start must have the reconnect block directly in front of it.
            if (i > 0) {
                EXPECT_TRUE(IsReconnectBlock(demo.blocks[i - 1])) << "block " << i;
            }
        }
        // The same rule seen from the other side: a reconnect that leads nowhere fails too.
        // Recordings built to end in a reconnect, or to leave one out, must therefore be checked
        // without this function.
        if (IsReconnectBlock(block)) {
            EXPECT_TRUE(i + 1 < demo.blocks.size() && !LevelStartMap(demo.blocks[i + 1]).empty())
                << "reconnect block " << i << " not followed by a level start";
        }
        // Disconnects are counted in whatever block they stand, even beside other messages. A
        // total of one, with the last block being a lone disconnect, proves that none is hidden
        // earlier in the recording.
        for (const Message& m : block.messages) disconnects += m.code == kMsgDisconnect;
    }
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(!demo.blocks.empty() && IsDisconnectBlock(demo.blocks.back()));
    return maps;
}

// A temporary folder per test, removed afterwards.
class TempDir : public ::testing::Test {
   protected:
    void SetUp() override {
        // The folder is named after the suite and the test, so two different tests don't write
        // into the same place even when they run at once.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("demogen_test_") + info->test_suite_name() + "_" + info->name());
        // Clears what an interrupted run may have left behind. Without it, a test could read an
        // old output file and pass although the program wrote nothing.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Set in SetUp and used by Path, so Path is usable in test bodies but not in a constructor.
    fs::path dir_;
};

// Runs the demogen program with the given arguments; returns system()'s result.
int RunDemogen(const std::string& args) {
    // The program's own path is quoted, while args reach the shell as they are. Tests can thus add
    // redirections such as 2>/dev/null, but must put quotes around their paths themselves. A
    // result of 0 means that the program ended successfully.
    return std::system((std::string("\"") + DEMOGEN_EXE + "\" " + args).c_str());
}

const fs::path kRepo = QUORLAN_REPO_DIR;

// ---------------------------------------------------------------------------
// Message payloads

struct PayloadCase {
    const char* name;
    // Must append exactly one message, since the test checks the message count and computes the
    // file size from a single payload.
    std::function<void(DemoBuilder&)> add;
    uint8_t code;
    // Does not include the code byte, which the test adds separately.
    size_t payloadSize;  // from the protocol rules
};

TEST(DemoBuilderPayload, EachMessageHasItsProtocolSize) {
    // The cases put flags that add bytes next to flags that don't. Sound mask 0xE4 sets just bits
    // without data and stays at 10 bytes, while 0xFF adds four fields and gives 14. Sizes are
    // written out here and not taken from the builder, so a mistake in the builder cannot confirm
    // itself.
    const std::vector<PayloadCase> cases = {
        {"bad", [](DemoBuilder& b) { b.Bad(); }, 0, 0},
        {"nop", [](DemoBuilder& b) { b.Nop(); }, 1, 0},
        {"disconnect", [](DemoBuilder& b) { b.Disconnect(); }, 2, 0},
        {"updatestat", [](DemoBuilder& b) { b.UpdateStat(3, 7); }, 3, 5},
        {"version", [](DemoBuilder& b) { b.Version(); }, 4, 4},
        {"setview", [](DemoBuilder& b) { b.SetView(1); }, 5, 2},
        {"sound 0", [](DemoBuilder& b) { b.Sound(0); }, 6, 10},
        {"sound volume", [](DemoBuilder& b) { b.Sound(1); }, 6, 11},
        {"sound attenuation", [](DemoBuilder& b) { b.Sound(2); }, 6, 11},
        {"sound both", [](DemoBuilder& b) { b.Sound(3); }, 6, 12},
        {"sound bits without data", [](DemoBuilder& b) { b.Sound(0xE4); }, 6, 10},
        {"sound large entity", [](DemoBuilder& b) { b.Sound(0x08); }, 6, 11},
        {"sound large sound", [](DemoBuilder& b) { b.Sound(0x10); }, 6, 11},
        {"sound every bit", [](DemoBuilder& b) { b.Sound(0xFF); }, 6, 14},
        {"time", [](DemoBuilder& b) { b.Time(1.5f); }, 7, 4},
        {"print five chars", [](DemoBuilder& b) { b.Print("hello"); }, 8, 6},
        {"print empty", [](DemoBuilder& b) { b.Print(""); }, 8, 1},
        {"print 2047 chars", [](DemoBuilder& b) { b.Print(std::string(2047, 'x')); }, 8, 2048},
        {"stufftext", [](DemoBuilder& b) { b.StuffText("reconnect\n"); }, 9, 11},
        {"setangle", [](DemoBuilder& b) { b.SetAngle(); }, 10, 3},
        {"serverinfo empty lists", [](DemoBuilder& b) { b.ServerInfo("e1m1", {}, {}); }, 11,
         6 + 5 + 2},
        {"serverinfo lists",
         [](DemoBuilder& b) {
             // The expected size is 6 fixed bytes, 1 for the empty level name, 14 for the map
             // file, 3 for "*1", 1 to end the models, 6 for the sound and 1 to end the sounds, 32
             // in total. It shows that an empty level name does not end the walk through the
             // lists.
             b.ServerInfo("", {"maps/e1m1.bsp", "*1"}, {"a.wav"});
         },
         11, 6 + 1 + 14 + 3 + 1 + 6 + 1},
        {"lightstyle", [](DemoBuilder& b) { b.LightStyle(5, "a"); }, 12, 3},
        {"updatename", [](DemoBuilder& b) { b.UpdateName(0, "player"); }, 13, 8},
        {"updatefrags", [](DemoBuilder& b) { b.UpdateFrags(0, -1); }, 14, 3},
        {"clientdata none", [](DemoBuilder& b) { b.ClientData(0, 0); }, 15, 14},
        {"clientdata all of the first word", [](DemoBuilder& b) { b.ClientData(255, 255); }, 15,
         26},
        {"clientdata low byte", [](DemoBuilder& b) { b.ClientData(0xFF, 0); }, 15, 22},
        {"clientdata bits without fields", [](DemoBuilder& b) { b.ClientData(0, 0x0F); }, 15, 14},
        {"clientdata extend1 alone", [](DemoBuilder& b) { b.ClientData(0, 0x80, 0); }, 15, 15},
        {"clientdata extend1 fields", [](DemoBuilder& b) { b.ClientData(0, 0x80, 0x7F); }, 15, 22},
        {"clientdata extend2 fields", [](DemoBuilder& b) { b.ClientData(0, 0x80, 0x80, 0x03); }, 15,
         18},
        {"clientdata extend2 bits without fields",
         [](DemoBuilder& b) { b.ClientData(0, 0x80, 0x80, 0xFC); }, 15, 16},
        {"clientdata every bit", [](DemoBuilder& b) { b.ClientData(0xFF, 0xFF, 0xFF, 0xFF); }, 15,
         36},
        {"clientdata weapon fields", [](DemoBuilder& b) { b.ClientData(0, 0x70); }, 15, 17},
        {"stopsound", [](DemoBuilder& b) { b.StopSound(); }, 16, 2},
        {"updatecolors", [](DemoBuilder& b) { b.UpdateColors(); }, 17, 2},
        {"particle", [](DemoBuilder& b) { b.Particle(); }, 18, 11},
        {"damage", [](DemoBuilder& b) { b.Damage(); }, 19, 8},
        {"spawnstatic", [](DemoBuilder& b) { b.SpawnStatic(); }, 20, 13},
        {"spawnbinary", [](DemoBuilder& b) { b.SpawnBinary(); }, 21, 0},
        {"spawnbaseline", [](DemoBuilder& b) { b.SpawnBaseline(7); }, 22, 15},
        {"te spike", [](DemoBuilder& b) { b.TempEntity(0); }, 23, 7},
        {"te tarexplosion", [](DemoBuilder& b) { b.TempEntity(4); }, 23, 7},
        {"te lightning1", [](DemoBuilder& b) { b.TempEntity(5); }, 23, 15},
        {"te lightning2", [](DemoBuilder& b) { b.TempEntity(6); }, 23, 15},
        {"te wizspike", [](DemoBuilder& b) { b.TempEntity(7); }, 23, 7},
        {"te lightning3", [](DemoBuilder& b) { b.TempEntity(9); }, 23, 15},
        {"te teleport", [](DemoBuilder& b) { b.TempEntity(11); }, 23, 7},
        {"te explosion2", [](DemoBuilder& b) { b.TempEntity(12); }, 23, 9},
        {"te beam", [](DemoBuilder& b) { b.TempEntity(13); }, 23, 15},
        {"te undefined type", [](DemoBuilder& b) { b.TempEntity(14); }, 23, 1},
        {"setpause", [](DemoBuilder& b) { b.SetPause(1); }, 24, 1},
        {"signonnum", [](DemoBuilder& b) { b.SignonNum(2); }, 25, 1},
        {"centerprint", [](DemoBuilder& b) { b.CenterPrint("Grenade "); }, 26, 9},
        {"killedmonster", [](DemoBuilder& b) { b.KilledMonster(); }, 27, 0},
        {"foundsecret", [](DemoBuilder& b) { b.FoundSecret(); }, 28, 0},
        {"spawnstaticsound", [](DemoBuilder& b) { b.SpawnStaticSound(); }, 29, 9},
        {"intermission", [](DemoBuilder& b) { b.Intermission(); }, 30, 0},
        {"finale", [](DemoBuilder& b) { b.Finale("x"); }, 31, 2},
        {"cdtrack", [](DemoBuilder& b) { b.CdTrack(2, 2); }, 32, 2},
        {"sellscreen", [](DemoBuilder& b) { b.SellScreen(); }, 33, 0},
        {"cutscene empty", [](DemoBuilder& b) { b.Cutscene(""); }, 34, 1},
        {"entity smallest", [](DemoBuilder& b) { b.EntityUpdate(128); }, 128, 1},
        {"entity extra byte zero", [](DemoBuilder& b) { b.EntityUpdate(129, 0); }, 129, 2},
        {"entity largest", [](DemoBuilder& b) { b.EntityUpdate(255, 255); }, 255, 25},
        {"entity largest fullbright", [](DemoBuilder& b) { b.EntityUpdate(255, 255, 0, 0, true); },
         255, 29},
        {"entity origins", [](DemoBuilder& b) { b.EntityUpdate(0x8E); }, 0x8E, 7},
        {"entity angle2 and frame", [](DemoBuilder& b) { b.EntityUpdate(0xD0); }, 0xD0, 3},
        {"entity nolerp adds nothing", [](DemoBuilder& b) { b.EntityUpdate(0xA0); }, 0xA0, 1},
        {"entity long number", [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x40); }, 0x81, 3},
        {"entity U_TRANS alpha", [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x80); }, 0x81, 10},
        {"entity U_TRANS fullbright",
         [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x80, 0xFF, 0xFF, true); }, 0x81, 14},
        {"entity extension bytes unwritten in 15",
         [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x40, 0xFF, 0xFF); }, 0x81, 3},
        {"skybox", [](DemoBuilder& b) { b.Skybox("sky"); }, 37, 4},
        {"bf", [](DemoBuilder& b) { b.Bf(); }, 40, 0},
        {"fog", [](DemoBuilder& b) { b.Fog(); }, 41, 6},
        {"spawnbaseline2 small", [](DemoBuilder& b) { b.SpawnBaseline2(3, 0); }, 42, 16},
        {"spawnbaseline2 large", [](DemoBuilder& b) { b.SpawnBaseline2(3, 0x0F); }, 42, 20},
        {"spawnstatic2 alpha", [](DemoBuilder& b) { b.SpawnStatic2(0x04); }, 43, 15},
        {"spawnstatic2 bits without data", [](DemoBuilder& b) { b.SpawnStatic2(0xF0); }, 43, 14},
        {"spawnstaticsound2", [](DemoBuilder& b) { b.SpawnStaticSound2(); }, 44, 10},
        {"achievement", [](DemoBuilder& b) { b.Achievement("A"); }, 52, 2},
        {"localsound byte", [](DemoBuilder& b) { b.LocalSound(0xEF); }, 56, 2},
        {"localsound short", [](DemoBuilder& b) { b.LocalSound(0x10); }, 56, 3},
        {"entity extra byte fields", [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x3F); }, 0x81, 8},
        {"raw",
         [](DemoBuilder& b) {
             // A raw message is written as given: code 200 would otherwise be an entity update
             // with a size fixed by its flags.
             b.Raw(200, {1, 2, 3});
         },
         200, 3},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        DemoBuilder builder;
        c.add(builder);
        const Bytes bytes = builder.Bytes();
        // The file is "-1\n" (3 bytes), the block header (16), the code (1) and the payload. For
        // the print of "hello" that is 3 + 16 + 1 + 6 = 26. This must be an ASSERT, because the
        // next lines read at fixed positions that a shorter result would not have.
        ASSERT_EQ(bytes.size(), 3 + 16 + 1 + c.payloadSize);
        // The header's first word stands right after the first line, at offset 3, and counts the
        // code byte as well as the payload.
        EXPECT_EQ(U32At(bytes, 3), 1 + c.payloadSize);
        EXPECT_EQ(bytes[19], c.code);
        EXPECT_EQ(builder.MessageCount(), 1u);
        // No case opens a block itself, so this also shows that the builder starts one for the
        // first message and keeps to it.
        EXPECT_EQ(builder.BlockCount(), 1u);
    }
}

// Sizes under a protocol set by a server info first; every size is counted by
// hand from the byte layouts (C and A the coord and angle widths).
struct ProtocolCase {
    const char* name;
    // A protocol number and its flags. The flags decide the widths for number 999 alone, which the
    // case with {15, 0x04} confirms: its angles stay at one byte.
    BuilderProtocol protocol;
    std::function<void(DemoBuilder&)> add;
    uint8_t code;
    size_t payloadSize;
};

TEST(DemoBuilderProtocols, EachMessageHasItsSizeUnderEveryWidth) {
    const BuilderProtocol p15{15, 0}, p666{666, 0};
    // The flags as the cases use them: 0x02 gives angles of two bytes and 0x04 of four; 0x08 gives
    // coordinates of three bytes, 0x10 and 0x80 of four. Where several are set, the wider one
    // wins. With {999, 0x82}, C is 4 and A is 2, so a static entity takes 4 + 3 * (4 + 2) = 22. An
    // entity update with every field takes 1 + 1 + 2 + 5 + 12 + 6 + 5 = 32.
    const std::vector<ProtocolCase> cases = {
        // setangle: 3A.
        {"setangle 666", p666, [](DemoBuilder& b) { b.SetAngle(); }, 10, 3},
        {"setangle A1", {999, 0x00}, [](DemoBuilder& b) { b.SetAngle(); }, 10, 3},
        {"setangle A2", {999, 0x02}, [](DemoBuilder& b) { b.SetAngle(); }, 10, 6},
        {"setangle A4", {999, 0x04}, [](DemoBuilder& b) { b.SetAngle(); }, 10, 12},
        {"setangle float beats short", {999, 0x06}, [](DemoBuilder& b) { b.SetAngle(); }, 10, 12},
        {"setangle flags of other protocols ignored",
         {15, 0x04},
         [](DemoBuilder& b) { b.SetAngle(); },
         10,
         3},
        // particle: 3C + 5; damage: 2 + 3C.
        {"particle 666", p666, [](DemoBuilder& b) { b.Particle(); }, 18, 11},
        {"particle C3", {999, 0x08}, [](DemoBuilder& b) { b.Particle(); }, 18, 14},
        {"particle C4 float", {999, 0x10}, [](DemoBuilder& b) { b.Particle(); }, 18, 17},
        {"particle C4 int32", {999, 0x80}, [](DemoBuilder& b) { b.Particle(); }, 18, 17},
        {"particle int32 beats 24-bit", {999, 0x88}, [](DemoBuilder& b) { b.Particle(); }, 18, 17},
        {"particle float beats 24-bit", {999, 0x18}, [](DemoBuilder& b) { b.Particle(); }, 18, 17},
        {"damage C2", {999, 0x06}, [](DemoBuilder& b) { b.Damage(); }, 19, 8},
        {"damage C3", {999, 0x08}, [](DemoBuilder& b) { b.Damage(); }, 19, 11},
        {"damage C4", {999, 0x82}, [](DemoBuilder& b) { b.Damage(); }, 19, 14},
        // spawnstatic: 4 + 3(C+A); spawnbaseline: 2 + 4 + 3(C+A).
        {"spawnstatic C2 A1", {999, 0x00}, [](DemoBuilder& b) { b.SpawnStatic(); }, 20, 13},
        {"spawnstatic C4 A2", {999, 0x82}, [](DemoBuilder& b) { b.SpawnStatic(); }, 20, 22},
        {"spawnstatic C3 A4", {999, 0x0C}, [](DemoBuilder& b) { b.SpawnStatic(); }, 20, 25},
        {"spawnbaseline C4 A2", {999, 0x12}, [](DemoBuilder& b) { b.SpawnBaseline(9); }, 22, 24},
        {"spawnbaseline C3 A1", {999, 0x08}, [](DemoBuilder& b) { b.SpawnBaseline(9); }, 22, 18},
        // spawnbaseline2: entity, bits, model, frame, colormap, skin, 3(C+A), alpha, scale.
        {"spawnbaseline2 C4 A2",
         {999, 0x82},
         [](DemoBuilder& b) { b.SpawnBaseline2(1, 0); },
         42,
         25},
        {"spawnbaseline2 every bit C4 A2",
         {999, 0x82},
         [](DemoBuilder& b) { b.SpawnBaseline2(1, 0x0F); },
         42,
         29},
        {"spawnbaseline2 large model 666", p666, [](DemoBuilder& b) { b.SpawnBaseline2(1, 0x01); },
         42, 17},
        {"spawnbaseline2 scale C3 A4",
         {999, 0x0C},
         [](DemoBuilder& b) { b.SpawnBaseline2(1, 0x08); },
         42,
         29},
        {"spawnstatic2 frame and alpha C2 A2",
         {999, 0x02},
         [](DemoBuilder& b) { b.SpawnStatic2(0x06); },
         43,
         19},
        {"spawnstatic2 C4 A4", {999, 0x14}, [](DemoBuilder& b) { b.SpawnStatic2(0); }, 43, 29},
        // static sounds: 3C + 3 and 3C + 4.
        {"spawnstaticsound C3", {999, 0x08}, [](DemoBuilder& b) { b.SpawnStaticSound(); }, 29, 12},
        {"spawnstaticsound C4", {999, 0x80}, [](DemoBuilder& b) { b.SpawnStaticSound(); }, 29, 15},
        {"spawnstaticsound2 C4",
         {999, 0x10},
         [](DemoBuilder& b) { b.SpawnStaticSound2(); },
         44,
         16},
        {"spawnstaticsound2 666", p666, [](DemoBuilder& b) { b.SpawnStaticSound2(); }, 44, 10},
        // temp entities: type, then 3C; short + 6C; or 3C + 2.
        {"te spike C3", {999, 0x08}, [](DemoBuilder& b) { b.TempEntity(0); }, 23, 10},
        {"te teleport C4", {999, 0x82}, [](DemoBuilder& b) { b.TempEntity(11); }, 23, 13},
        {"te lightning1 C4", {999, 0x80}, [](DemoBuilder& b) { b.TempEntity(5); }, 23, 27},
        {"te beam C3", {999, 0x08}, [](DemoBuilder& b) { b.TempEntity(13); }, 23, 21},
        {"te explosion2 C4", {999, 0x88}, [](DemoBuilder& b) { b.TempEntity(12); }, 23, 15},
        {"te explosion2 666", p666, [](DemoBuilder& b) { b.TempEntity(12); }, 23, 9},
        // sound: mask, [vol], [att], 2 or 3, 1 or 2, 3C.
        {"sound every size bit C4", {999, 0x82}, [](DemoBuilder& b) { b.Sound(0x1B); }, 6, 20},
        {"sound plain C3", {999, 0x08}, [](DemoBuilder& b) { b.Sound(0); }, 6, 13},
        {"sound large sound 666", p666, [](DemoBuilder& b) { b.Sound(0x10); }, 6, 11},
        // entity updates: flag bytes, number, byte fields, interleaved origins
        // and angles, then extension fields (666/999) or U_TRANS floats (15).
        {"entity alpha 666", p666, [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x80, 0x01); }, 0x81,
         4},
        {"entity every field C4 A2",
         {999, 0x82},
         [](DemoBuilder& b) { b.EntityUpdate(0xFF, 0xFF, 0x1F); },
         0xFF,
         32},
        {"entity every field C2 A1 666", p666,
         [](DemoBuilder& b) { b.EntityUpdate(0xFF, 0xFF, 0x1F); }, 0xFF, 23},
        {"entity extend2 with data-less bits",
         {999, 0x82},
         [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x80, 0x80, 0xFF); },
         0x81,
         4},
        {"entity extension bits without data", p666,
         [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x80, 0x60); }, 0x81, 3},
        {"entity lerpfinish and scale C3 A4",
         {999, 0x0C},
         [](DemoBuilder& b) { b.EntityUpdate(0x8F, 0x80, 0x18); },
         0x8F,
         14},
        {"entity origins C3", {999, 0x08}, [](DemoBuilder& b) { b.EntityUpdate(0x8E); }, 0x8E, 10},
        {"entity angles A4",
         {999, 0x04},
         [](DemoBuilder& b) { b.EntityUpdate(0x91, 0x03); },
         0x91,
         2 + 12},
        {"entity every field 15 U_TRANS", p15,
         [](DemoBuilder& b) { b.EntityUpdate(0xFF, 0xFF, 0x1F); }, 0xFF, 25},
        {"entity U_TRANS is not U_EXTEND1 in 15 after 999", p15,
         [](DemoBuilder& b) { b.EntityUpdate(0x81, 0x80, 0x01, 0, true); }, 0x81, 14},
        // client data and the new codes keep their sizes under every width.
        {"clientdata every bit C4 A4",
         {999, 0x14},
         [](DemoBuilder& b) { b.ClientData(0xFF, 0xFF, 0xFF, 0xFF); },
         15,
         36},
        {"fog C4", {999, 0x14}, [](DemoBuilder& b) { b.Fog(); }, 41, 6},
        {"localsound C3", {999, 0x08}, [](DemoBuilder& b) { b.LocalSound(0x10); }, 56, 3},
        {"setview C4", {999, 0x80}, [](DemoBuilder& b) { b.SetView(2); }, 5, 2},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        DemoBuilder builder;
        // Two server infos go in first. This one asks for coordinates and angles of four bytes, so
        // in a narrower case a builder that kept the old widths at the second server info would
        // produce a payload that is too large.
        builder.ServerInfo("", {}, {}, {999, 0x14});  // widths that none of the cases has
        builder.ServerInfo("", {}, {}, c.protocol);
        // The end of the second server info, counted from the start of the block body: its offset,
        // one code byte and its payload. The message under test has to begin exactly there.
        const size_t infoEnd = builder.Messages()[1].offset + 1 + builder.Messages()[1].payloadSize;
        c.add(builder);
        const Bytes bytes = builder.Bytes();
        // Guards the use of back() below: with three messages, the last one is surely the one that
        // the case added.
        ASSERT_EQ(builder.MessageCount(), 3u);
        const DemoGenMessage& m = builder.Messages().back();
        EXPECT_EQ(m.code, c.code);
        EXPECT_EQ(m.offset, infoEnd);
        EXPECT_EQ(m.payloadSize, c.payloadSize);
        EXPECT_EQ(U32At(bytes, 3), infoEnd + 1 + c.payloadSize) << "block length";
        // Offsets in the message list are relative to the block body, and MessageOffset turns them
        // into positions in the whole file. Reading the code there proves that the list and the
        // written bytes agree.
        EXPECT_EQ(bytes.at(builder.MessageOffset(m)), c.code);
    }
}

TEST(DemoBuilderProtocols, ServerInfoAndVersionSetTheState) {
    DemoBuilder b;
    EXPECT_EQ(b.Protocol(), (BuilderProtocol{15, 0}));
    b.ServerInfo("L", {"m"}, {"s"}, {999, 0x12});
    EXPECT_EQ(b.Protocol(), (BuilderProtocol{999, 0x12}));
    // Afterwards an angle message is written under number 666 and still takes 3 * 2 = 6 bytes. A
    // version message replaces the number alone; the widths stay as the last server info set them.
    b.Version(666);  // the flags stay, and with them the widths
    EXPECT_EQ(b.Protocol(), (BuilderProtocol{666, 0x12}));
    b.SetAngle();
    b.Version(999);
    b.SetAngle();
    b.ServerInfo("", {}, {}, {666, 0x12});  // flags outside 999 are not kept
    EXPECT_EQ(b.Protocol(), (BuilderProtocol{666, 0}));
    // The last argument is a marker and a value that are written in front of the protocol number,
    // four bytes each. That makes this server info 8 bytes longer than the same one without a
    // prefix.
    b.ServerInfo("", {}, {}, {3504, 0}, {kMarkerFte2, 7});

    const std::vector<DemoGenMessage>& m = b.Messages();
    // The messages in order are server info, version, angle, version, angle, server info and the
    // prefixed server info. The indexes below depend on that order, so a message added above
    // shifts them.
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].payloadSize, 4u + 4 + 1 + 1 + 2 + 2 + 1 + 2 + 1);  // flags after protocol
    EXPECT_EQ(m[2].payloadSize, 6u);
    EXPECT_EQ(m[4].payloadSize, 6u);
    EXPECT_EQ(m[5].payloadSize, 4u + 2 + 1 + 1 + 1);
    EXPECT_EQ(m[6].payloadSize, 8u + 4 + 2 + 1 + 1 + 1);
    const Bytes bytes = b.Bytes();
    const size_t info999 = b.MessageOffset(m[0]) + 1;
    // The number 999 is 0x3E7, hence E7 03 first, and the flags word 0x12 follows it. For 666,
    // which is 0x29A, the byte after the number is already the start of the two fixed bytes, which
    // shows that no flags word is written there.
    EXPECT_EQ(Bytes(bytes.begin() + info999, bytes.begin() + info999 + 12),
              (Bytes{0xE7, 3, 0, 0, 0x12, 0, 0, 0, 1, 0, 'L', 0}));
    const size_t info666 = b.MessageOffset(m[5]) + 1;
    EXPECT_EQ(Bytes(bytes.begin() + info666, bytes.begin() + info666 + 6),
              (Bytes{0x9A, 2, 0, 0, 1, 0}));
    const size_t fte = b.MessageOffset(m[6]) + 1;
    // The marker reads as the letters FTE2 in file order, its value 7 comes next, and then
    // protocol 3504, which is 0xDB0, stored as B0 0D.
    EXPECT_EQ(Bytes(bytes.begin() + fte, bytes.begin() + fte + 12),
              (Bytes{'F', 'T', 'E', '2', 7, 0, 0, 0, 0xB0, 0x0D, 0, 0}));
}

// FTE's messages byte by byte: the prefix sets the level's extensions, the
// game folder follows the protocol under prediction info, svc_time gains its
// ack, and code 86 writes the ack, the time, removals, numbers with their
// third byte, deltas with their bytes of bits, and the closing 0.
TEST(DemoBuilderProtocols, FteMessagesAreWrittenAsVkQuakeReadsThem) {
    DemoBuilder b;
    // The two extensions together make 0x28, the value expected right behind the marker below.
    // Prediction info is what brings in the game folder "id1" and the two extra bytes of the time
    // message.
    b.ServerInfo("L", {}, {}, {15, 0}, {kMarkerFte2, kFteReplacementDeltas | kFtePredInfo}, "id1");
    EXPECT_TRUE(b.Fte());
    EXPECT_EQ(b.FteExtensions(), kFteReplacementDeltas | kFtePredInfo);
    b.Time(1.0f);
    // Removing entity 0 is a case of its own: just the number word is written, with its top bit
    // set, so it becomes 00 80 in the file.
    FteEntityChange reset;
    reset.entity = 0;
    reset.remove = true;
    FteEntityChange far;
    // A number above 0x3FFF does not fit into the 14 bits of the first word. The low 14 bits are
    // 5, bit 0x4000 says that a third byte follows, and that byte holds the rest: 05 40 01.
    far.entity = 0x4005;
    // A low and a high bit are chosen to stretch the mask over four bytes. The top bit of a byte
    // says that another follows, so bit 0 gives 81, the two empty bytes in between become 80 80,
    // and bit 24 ends it with 01.
    far.delta.bits = (1u << 0) | (1u << 24);  // frame, colour tint
    b.FteEntities(2.0f, {reset, far});
    const std::vector<DemoGenMessage>& m = b.Messages();
    ASSERT_EQ(m.size(), 3u);
    const Bytes bytes = b.Bytes();
    const size_t info = b.MessageOffset(m[0]) + 1;
    EXPECT_EQ(Bytes(bytes.begin() + info, bytes.begin() + info + 16),
              (Bytes{'F', 'T', 'E', '2', 0x28, 0, 0, 0, 15, 0, 0, 0, 'i', 'd', '1', 0}));
    EXPECT_EQ(m[1].payloadSize, 6u);
    const size_t ents = b.MessageOffset(m[2]) + 1;
    // In order: ack 2, time 4, removal 2, number with third byte 3, delta bits 4, frame 1, tint 3
    // and the closing zero word 2, which makes 21. The tail below starts 6 bytes in, after ack and
    // time.
    ASSERT_EQ(m[2].payloadSize, 2u + 4 + 2 + 3 + 4 + 1 + 3 + 2);
    const Bytes tail(bytes.begin() + ents + 6, bytes.begin() + ents + m[2].payloadSize);
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 9),
              (Bytes{0x00, 0x80, 0x05, 0x40, 0x01, 0x81, 0x80, 0x80, 0x01}));
    EXPECT_EQ(Bytes(tail.end() - 2, tail.end()), (Bytes{0, 0}));
}

TEST(DemoBuilderProtocols, TransparencyFloatsSayWhichFormTheyAre) {
    // Cuts away 22 bytes: the first line (3), the header (16), the code, the second flag byte and
    // the entity number. What is left is just the floats that flag 0x80 of the second byte brings
    // under protocol 15.
    auto floats = [](bool fullbright) {
        DemoBuilder b;
        b.EntityUpdate(0x81, 0x80, 0, 0, fullbright);
        const Bytes bytes = b.Bytes();
        return Bytes(bytes.begin() + 22, bytes.end());  // after code, more, entity
    };
    // The first float tells a reader how many follow. A value of 1.0 means that alpha alone comes
    // next, for 8 bytes; 2.0 means that a third float for fullbright comes after alpha, for 12.
    EXPECT_EQ(floats(false), (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0x3F}));  // 1.0, alpha 0.5
    EXPECT_EQ(floats(true),
              (Bytes{0, 0, 0, 0x40, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F}));  // 2.0, 0.5, 1.0
}

TEST(DemoBuilderPayload, FieldsCarryTheGivenValues) {
    // Each call uses a fresh builder, so the message is alone in the file and its payload starts
    // at the fixed offset 3 + 16 + 1 = 20.
    auto payloadOf = [](const std::function<void(DemoBuilder&)>& add) {
        DemoBuilder b;
        add(b);
        Bytes bytes = b.Bytes();
        return Bytes(bytes.begin() + 20, bytes.end());  // after "-1\n", header, code
    };
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.Print("hello"); }),
              (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.LightStyle(5, "a"); }), (Bytes{5, 'a', 0}));
    // The value has four different bytes, so a wrong byte order cannot go unnoticed. For the same
    // reason the view below is 0x0102 and not a small number.
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.UpdateStat(3, 0x01020304); }),
              (Bytes{3, 4, 3, 2, 1}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.Time(1.5f); }), (Bytes{0, 0, 0xC0, 0x3F}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.Version(); }), (Bytes{15, 0, 0, 0}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.SetView(0x0102); }), (Bytes{2, 1}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.CdTrack(4, 5); }), (Bytes{4, 5}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.SignonNum(3); }), (Bytes{3}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.Raw(200, {9, 8}); }), (Bytes{9, 8}));
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.ServerInfo("Lvl", {"maps/x.bsp"}, {"s"}); }),
              (Bytes{15,  0,   0,   0,   1,   0,   'L', 'v', 'l', 0,   'm', 'a', 'p',
                     's', '/', 'x', '.', 'b', 's', 'p', 0,   0,   's', 0,   0}));
    // Size-deciding bytes come first in their payloads.
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.Sound(3); }).at(0), 3);
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.TempEntity(12); }).at(0), 12);
    Bytes clientData = payloadOf([](DemoBuilder& b) { b.ClientData(0x12, 0x34); });
    // The two bytes of flags are checked separately, because swapping them would leave the bytes
    // plausible but make a reader compute another size.
    EXPECT_EQ(clientData.at(0), 0x12);
    EXPECT_EQ(clientData.at(1), 0x34);
    EXPECT_EQ(payloadOf([](DemoBuilder& b) { b.EntityUpdate(0x81, 0x40); }).at(0), 0x40);
    // An entity update is recognised by the top bit of its code, so a code below 0x80 would be
    // read back as a different message. The builder has to refuse it with an exception.
    EXPECT_THROW(DemoBuilder().EntityUpdate(0x7F), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Block framing

TEST(DemoBuilderFraming, BlocksParseBackWithTheirHeadersAndOffsets) {
    DemoBuilder builder("12a");
    builder.Print("before any block");  // opens a block with zero angles
    // The header words are given as bit patterns. 0xFFFFFFFF is not a number when read as a float,
    // so it would reveal a builder that passes the angles through floating point arithmetic.
    builder.Block(1, 0x43340000, 0xFFFFFFFF).Time(2.0f).Nop().Nop();
    // The declared length replaces the word in the header and nothing else. The body stays one
    // byte long, and offsets keep following the real sizes; this is how tests make headers that
    // lie.
    builder.Block(7, 8, 9).Disconnect().DeclaredLength(99);
    const Bytes bytes = builder.Bytes();

    ASSERT_EQ(builder.BlockCount(), 3u);
    EXPECT_EQ(builder.MessageCount(), 5u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "12a\n");
    // The print takes one code byte, 16 characters and a zero. With the 4-byte first line, the
    // blocks begin at 4, 4 + 16 + 18 = 38 and 38 + 16 + 7 = 61, and the file ends at 61 + 17 = 78.
    const size_t sizes[] = {1 + 17, 5 + 1 + 1, 1};
    const uint32_t angles[3][3] = {{0, 0, 0}, {1, 0x43340000, 0xFFFFFFFF}, {7, 8, 9}};
    size_t at = 4;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(builder.BlockOffset(i), at);
        EXPECT_EQ(U32At(bytes, at), i == 2 ? 99u : sizes[i]);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(U32At(bytes, at + 4 + 4 * a), angles[i][a]);
        at += 16 + sizes[i];
    }
    EXPECT_EQ(at, bytes.size());
    // Asking for the offset one past the last block is allowed and gives the end of the file, so
    // the size of a block can be found as a difference of two offsets, the last block included.
    EXPECT_EQ(builder.BlockOffset(3), bytes.size());
}

TEST(DemoBuilderFraming, EmptyBuilderIsJustTheFirstLine) {
    // No block is opened until a message or an explicit Block call asks for it.
    EXPECT_EQ(DemoBuilder().Bytes(), (Bytes{'-', '1', '\n'}));
    EXPECT_EQ(DemoBuilder("").Bytes(), (Bytes{'\n'}));
    EXPECT_EQ(DemoBuilder().Block().Bytes().size(), 3u + 16u);  // an empty block has length 0
}

TEST_F(TempDir, WriteFileStoresExactlyTheBytes) {
    DemoBuilder builder;
    builder.Block(5).Print("x").Sound(3);
    ASSERT_TRUE(builder.WriteFile(Path("a.dem")));
    EXPECT_EQ(ReadFile(Path("a.dem")), builder.Bytes());
    // The builder does not create folders. A path into a missing one must give false, so that a
    // test or the program can notice that nothing was saved.
    EXPECT_FALSE(builder.WriteFile(Path("missing-folder/a.dem")));
}

// ---------------------------------------------------------------------------
// One-go recordings

TEST(OneGoDemo, HasTheShapeOfARealRecording) {
    // The four levels cover different shapes: a plain time with notices, a level without frames or
    // time, the same map again with a time of three parts printed in pieces, and a map name with
    // dots whose announcement has a notice inside it.
    std::vector<LevelOptions> levels(4);
    levels[0].map = "e1m1";
    levels[0].announcedTime = "1:23";
    levels[0].grenadeNotice = true;
    levels[1].map = "e1m2";
    levels[1].frames = 0;
    levels[2].map = "e1m2";
    levels[2].announcedTime = "12:34:56";
    levels[2].splitTime = true;
    levels[3].map = "my.odd.map";
    levels[3].levelName = "Custom";
    levels[3].announcedTime = "0:59";
    levels[3].grenadeNoticeInAnnouncement = true;

    Demo demo;
    ASSERT_TRUE(ParseDemo(MakeOneGoDemo(levels), demo));
    EXPECT_EQ(demo.firstLine, "-1");
    EXPECT_EQ(CheckOneGoShape(demo),
              (std::vector<std::string>{"e1m1", "e1m2", "e1m2", "my.odd.map"}));

    int reconnects = 0;
    for (const Block& b : demo.blocks) reconnects += IsReconnectBlock(b);
    // One reconnect stands between two neighbouring levels, so four levels have three.
    EXPECT_EQ(reconnects, 3);

    const std::vector<Announcement> found = Announcements(demo);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].level, 0u);
    EXPECT_EQ(found[0].timePrints, (std::vector<std::string>{"1:23"}));
    // Level 1 announces nothing, so the second announcement belongs to index 2. Levels 1 and 2
    // share a map name, which is why the index and not the name is compared.
    EXPECT_EQ(found[1].level, 2u);
    EXPECT_EQ(found[1].timePrints, (std::vector<std::string>{"12", ":", "34", ":", "56"}));
    EXPECT_EQ(found[2].level, 3u);
    // The notice put inside this announcement must leave no trace in the time.
    EXPECT_EQ(Joined(found[2].timePrints), "0:59");

    // Frame notices only on the level that asked for them, plus the one
    // placed inside the last announcement.
    const std::vector<size_t> notices = GrenadeNoticeLevels(demo);
    // At least two notices from the frames of level 0 and one from the last announcement. The loop
    // below leaves the final entry out because that one belongs to level 3. The ASSERT also keeps
    // notices.back() from being called on an empty list.
    ASSERT_GE(notices.size(), 3u);
    for (size_t i = 0; i + 1 < notices.size(); ++i) EXPECT_EQ(notices[i], 0u);
    EXPECT_EQ(notices.back(), 3u);

    const Bytes& firstInfo = demo.blocks[0].messages[1].payload;
    EXPECT_EQ(Bytes(firstInfo.begin(), firstInfo.begin() + 6), (Bytes{15, 0, 0, 0, 1, 0}));
}

TEST(OneGoDemo, IsDeterministicAndDependsOnItsLevels) {
    std::vector<LevelOptions> levels(2);
    levels[1].map = "e1m2";
    // Two separate runs must give equal bytes, which rules out clocks and unseeded random numbers
    // in the generator. The committed sample and the comparisons with the program's output depend
    // on it.
    EXPECT_EQ(MakeOneGoDemo(levels), MakeOneGoDemo(levels));
    std::vector<LevelOptions> other = levels;
    other[1].map = "e1m3";
    EXPECT_NE(MakeOneGoDemo(levels), MakeOneGoDemo(other));
    // Without levels there is no closing disconnect either, just the first line.
    EXPECT_EQ(MakeOneGoDemo({}), (Bytes{'-', '1', '\n'}));
}

TEST(OneGoDemo, FirstLineIsTheGivenCdTrack) {
    const std::vector<LevelOptions> levels = LevelsForMaps({"e1m1", "e1m2"});
    const Bytes plain = MakeOneGoDemo(levels);
    ASSERT_EQ(Bytes(plain.begin(), plain.begin() + 3), (Bytes{'-', '1', '\n'}));
    // The last entry has a leading space and a sign. It shows that the line is copied as text and
    // not parsed and written out again as a number.
    for (const std::string line : {"2", "11", " +3"}) {
        SCOPED_TRACE(line);
        // The expected file is the plain one with its first three bytes, "-1\n", exchanged, so the
        // option must not disturb anything behind the first line.
        Bytes expected(line.begin(), line.end());
        expected.push_back('\n');
        expected.insert(expected.end(), plain.begin() + 3, plain.end());
        EXPECT_EQ(MakeOneGoDemo(levels, nullptr, nullptr, line), expected);
    }
}

TEST(OneGoDemo, AsksForFteExtensionsBeforeEachLevelThatTurnsThemOn) {
    // FTE, FTE, plain, FTE, plain: vkQuake's server stuffs "cmd pext" before
    // the first level and again before the fourth, right behind the reconnect.
    std::vector<LevelOptions> levels = LevelsForMaps({"e1m1", "e1m2", "e1m3", "e1m4", "e1m5"});
    for (size_t i : {0u, 1u, 3u}) {
        levels[i].protocol = {999, 0x12};
        levels[i].serverInfoPrefix = {kMarkerFte2, kFteReplacementDeltas | kFtePredInfo};
        levels[i].gameFolder = "id1";
    }
    // The test works from the builder's message list, because ParseDemo does not know the longer
    // server info that these levels write.
    const DemoBuilder demo = BuildOneGoDemo(levels);
    const Bytes bytes = demo.Bytes();
    // The zero byte is added by hand, since the payload size of a text message includes its
    // terminator and the comparison covers the whole payload.
    const std::string query = std::string("cmd pext\n") + '\0';
    // Groups the messages by block, so that a query can be required to stand alone in its block.
    // The map is sorted, which gives the queries in file order.
    std::map<size_t, std::vector<DemoGenMessage>> blocks;
    std::vector<size_t> serverInfos;
    for (const DemoGenMessage& m : demo.Messages()) {
        blocks[m.block].push_back(m);
        if (m.code == kMsgServerInfo) serverInfos.push_back(m.block);
    }
    std::vector<size_t> queries;
    for (const auto& [block, messages] : blocks) {
        const DemoGenMessage& m = messages[0];
        const size_t at = demo.MessageOffset(m) + 1;
        if (messages.size() == 1 && m.code == kMsgStuffText &&
            std::string(bytes.begin() + (long)at, bytes.begin() + (long)(at + m.payloadSize)) ==
                query)
            queries.push_back(block);
    }
    ASSERT_EQ(serverInfos.size(), 5u);
    // The second level needs no new query because the one before it already had the extensions on.
    // The fourth does, as the plain third level turned them off. The last level is plain and has
    // none.
    EXPECT_EQ(queries, (std::vector<size_t>{0, serverInfos[3] - 1}));
    const std::vector<DemoGenMessage>& before = blocks[serverInfos[3] - 2];
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].code, kMsgStuffText);
    // The sizeof of a string literal counts its terminator, so this is 11, the same as the payload
    // size.
    EXPECT_EQ(before[0].payloadSize, sizeof "reconnect\n");
}

TEST(OneGoDemo, ClosingBlocksFollowTheOverrides) {
    std::vector<LevelOptions> levels(3);
    // CheckOneGoShape is not used here, because each override breaks one of its rules. The blocks
    // around the level starts are looked at directly.
    levels[0].endWithReconnect = false;  // next level follows directly
    levels[1].endWithDisconnect = true;  // a disconnect before the reconnect
    levels[2].endWithReconnect = true;   // recording stopped after a reconnect
    levels[2].endWithDisconnect = false;

    Demo demo;
    ASSERT_TRUE(ParseDemo(MakeOneGoDemo(levels), demo));
    std::vector<size_t> starts;
    for (size_t i = 0; i < demo.blocks.size(); ++i)
        if (!LevelStartMap(demo.blocks[i]).empty()) starts.push_back(i);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_FALSE(IsReconnectBlock(demo.blocks[starts[1] - 1]));
    EXPECT_TRUE(IsReconnectBlock(demo.blocks[starts[2] - 1]));
    // The disconnect comes first and the reconnect second, so they stand two and one blocks before
    // the next level start.
    EXPECT_TRUE(IsDisconnectBlock(demo.blocks[starts[2] - 2]));
    EXPECT_TRUE(IsReconnectBlock(demo.blocks.back()));
}

// A level's events each come in a block of their own: the time, 0.5 s on
// from the one before, then the event's message with its payload; the
// sign-on names the view's player as asked. The builder's screen follows
// them as the client does.
TEST(OneGoDemo, EventsComeInBlocksOfTheirOwnAfterTheFrames) {
    LevelOptions level;
    // Without frames, the level's clock is still at 1.0 when the events begin, so their times can
    // be written down exactly.
    level.frames = 0;
    level.player = "runner";
    level.events = {{LevelEvent::kStat, 12, 30},
                    {LevelEvent::kStat, 14, 4},
                    {LevelEvent::kKilled},
                    {LevelEvent::kSecret},
                    {LevelEvent::kIntermission},
                    {LevelEvent::kKilled},
                    {LevelEvent::kFinale, 0, 0, 0, "end"},
                    {LevelEvent::kCutscene, 0, 0, 0, "cut"},
                    {LevelEvent::kName, 1, 0, 0, "other"},
                    {LevelEvent::kView, 0, 2}};
    std::vector<LevelScreen> screens;
    DemoBuilder demo = BuildOneGoDemo({level}, nullptr, &screens);
    std::vector<DemoGenMessage> messages = demo.Messages();
    // The event blocks: the last ten blocks before the closing disconnect.
    const uint8_t codes[] = {
        kMsgUpdateStat,    kMsgUpdateStat, kMsgKilledMonster, kMsgFoundSecret, kMsgIntermission,
        kMsgKilledMonster, kMsgFinale,     kMsgCutscene,      kMsgUpdateName,  kMsgSetView};
    // The two texts take three letters and a zero each. The name takes a slot byte, five letters
    // and a zero, which is 7.
    const size_t sizes[] = {5, 5, 0, 0, 0, 0, 4, 4, 7, 2};
    // Ten event blocks and the closing disconnect make eleven. Counting from the end spares the
    // test from knowing how many blocks the sign-on uses.
    const size_t first = demo.BlockCount() - 11;
    const Bytes bytes = demo.Bytes();
    for (size_t e = 0; e < 10; e++) {
        SCOPED_TRACE(e);
        std::vector<DemoGenMessage> in;
        for (const DemoGenMessage& m : messages)
            if (m.block == first + e) in.push_back(m);
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0].code, kMsgTime);
        float time;
        // Copied because the float can begin at any byte position, where reading it through a
        // pointer could be misaligned.
        std::memcpy(&time, &bytes[demo.MessageOffset(in[0]) + 1], 4);
        // The first event, e = 0, is at 1.5, and the intermission, e = 4, is at 3.5, which is the
        // finish time expected below. Halves are exact in a float, so plain equality works.
        EXPECT_EQ(time, 1.0f + 0.5f * (float)(e + 1));
        EXPECT_EQ(in[1].code, codes[e]);
        EXPECT_EQ(in[1].payloadSize, sizes[e]);
    }
    bool named = false;
    for (const DemoGenMessage& m : messages) {
        if (m.code != kMsgUpdateName) continue;
        // The offset skips the code byte and the slot byte. Just the first name message is
        // examined, because the later name event would put "other" here.
        named = std::string((const char*)&bytes[demo.MessageOffset(m) + 2]) == "runner";
        break;
    }
    EXPECT_TRUE(named);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].finish, 3.5f);  // the intermission's block
    EXPECT_EQ(screens[0].kills, 5);      // 4, then one kill before the intermission
    EXPECT_EQ(screens[0].totalKills, 30);
    EXPECT_EQ(screens[0].secrets, 1);
    EXPECT_EQ(screens[0].totalSecrets, std::nullopt);
    // The view was set to entity 2, and player entities are numbered from 1, so it shows slot 1.
    // The earlier name event had put "other" there, in place of the sign-on's "runner" in the
    // first view.
    EXPECT_EQ(screens[0].player, "other");  // the view moved to slot 1
}

// Checks that the builder's message list tiles every block exactly, with each
// code byte where the list says; returns the messages by code.
std::map<uint8_t, size_t> CheckMessageList(const DemoBuilder& demo) {
    const Bytes bytes = demo.Bytes();
    std::map<uint8_t, size_t> codes;
    // Holds, for each block, how many bytes the messages so far have used. Every message must
    // begin at that point, so a gap or an overlap fails at once, and the final sum has to equal
    // the length in the header.
    std::vector<size_t> filled(demo.BlockCount(), 0);
    for (const DemoGenMessage& m : demo.Messages()) {
        EXPECT_LT(m.block, demo.BlockCount());
        // Stops after reporting the bad index, as using it on filled in the next line would go out
        // of range.
        if (m.block >= demo.BlockCount()) break;
        EXPECT_EQ(m.offset, filled[m.block]) << "message in block " << m.block;
        EXPECT_EQ(bytes.at(demo.MessageOffset(m)), m.code);
        filled[m.block] = m.offset + 1 + m.payloadSize;
        // Counts messages per code. Callers look codes up with [], which gives 0 for one that
        // never came up, so a missing code fails a comparison and does not throw.
        ++codes[m.code];
    }
    for (size_t i = 0; i < demo.BlockCount(); ++i)
        EXPECT_EQ(U32At(bytes, demo.BlockOffset(i)), filled[i]) << "block " << i;
    return codes;
}

TEST(OneGoDemo, LevelsOfEveryProtocolTileTheirBlocks) {
    std::vector<LevelOptions> levels(6);
    const BuilderProtocol protocols[] = {{15, 0},     {666, 0},    {999, 0x82},
                                         {999, 0x08}, {999, 0x14}, {15, 0}};
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i].map = "e1m" + std::to_string(i + 1);
        levels[i].frames = 60;
        levels[i].protocol = protocols[i];
        // The last level has the same protocol as the first but no extensions, which makes it the
        // control for the counts at the end.
        levels[i].extensions = i != 5;
    }
    const DemoBuilder demo = BuildOneGoDemo(levels);
    EXPECT_EQ(demo.Bytes(), MakeOneGoDemo(levels));
    std::map<uint8_t, size_t> codes = CheckMessageList(demo);
    for (uint8_t code : {37, 40, 41, 42, 43, 44, 52, 56}) EXPECT_GT(codes[code], 0u) << int(code);
    EXPECT_EQ(codes[kMsgVersion], 5u);  // restated by every level with extensions

    // Each level's server info carries its protocol; the extension bits are
    // used in the levels that asked for them and only there.
    const Bytes bytes = demo.Bytes();
    size_t level = 0;
    std::vector<int> extendedEntities(levels.size(), 0), extendedClientData(levels.size(), 0);
    for (const DemoGenMessage& m : demo.Messages()) {
        const size_t at = demo.MessageOffset(m) + 1;
        if (m.code == kMsgServerInfo) {
            // The very first server info is message 1, behind the banner, and opens level 0; later
            // ones move on by one. The index is worked out from addresses, so this works just as
            // long as the loop and Messages() refer to the same vector.
            level = static_cast<size_t>(&m - &demo.Messages()[0]) == 1 ? 0 : level + 1;
            ASSERT_LT(level, levels.size());
            EXPECT_EQ(static_cast<int32_t>(U32At(bytes, at)), protocols[level].number);
            // The flags word exists behind the number for 999 alone. For the others these bytes
            // already belong to the next fields.
            if (protocols[level].number == 999)
                EXPECT_EQ(U32At(bytes, at + 4), protocols[level].flags);
        }
        // The second flag byte is present when bit 0 of the code is set, so that is tested before
        // the byte is read as flags. Without the test, the low byte of an entity number could be
        // mistaken for an extension bit.
        if (m.code >= 0x80 && (m.code & 1) && (bytes[at] & 0x80)) ++extendedEntities[level];
        if (m.code == kMsgClientData && (bytes[at + 1] & 0x80)) ++extendedClientData[level];
    }
    EXPECT_EQ(level, 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_GT(extendedEntities[i], 0) << i;
        EXPECT_GT(extendedClientData[i], 0) << i;
    }
    EXPECT_EQ(extendedEntities[5], 0);
    EXPECT_EQ(extendedClientData[5], 0);
}

TEST(OneGoDemo, WidthsChangeOnlyTheSizesOfCoordsAndAngles) {
    // The same level under two flag sets has the same messages in the same
    // blocks; only messages carrying coordinates or angles grow.
    std::vector<LevelOptions> narrow(1), wide(1);
    narrow[0].extensions = wide[0].extensions = true;
    narrow[0].protocol = {999, 0x00};
    // The flags 0x14 give four bytes for both coordinates and angles, against two and one under
    // 0x00, so a message that carries either has to grow.
    wide[0].protocol = {999, 0x14};
    const DemoBuilder a = BuildOneGoDemo(narrow), b = BuildOneGoDemo(wide);
    // The pairwise comparison below needs lists of equal length. It also shows that the widths
    // don't change which messages a level gets.
    ASSERT_EQ(a.MessageCount(), b.MessageCount());
    const std::set<uint8_t> fixedSize = {kMsgTime,       kMsgClientData, kMsgUpdateStat,
                                         kMsgPrint,      kMsgStuffText,  kMsgFog,
                                         kMsgLocalSound, kMsgCdTrack};
    size_t grown = 0;
    for (size_t i = 0; i < a.MessageCount(); ++i) {
        const DemoGenMessage &x = a.Messages()[i], &y = b.Messages()[i];
        ASSERT_EQ(x.code, y.code);
        ASSERT_EQ(x.block, y.block);
        if (fixedSize.count(x.code)) EXPECT_EQ(x.payloadSize, y.payloadSize) << int(x.code);
        grown += y.payloadSize > x.payloadSize;
    }
    // A plain check that sizes differ somewhere could pass by accident; most of the messages in a
    // level carry positions or angles, so more than half must have grown.
    EXPECT_GT(grown, a.MessageCount() / 2);
}

// ---------------------------------------------------------------------------
// The demogen program

TEST_F(TempDir, SampleCommandReproducesTheCommittedSample) {
    ASSERT_EQ(RunDemogen("sample \"" + Path("s.dem") + "\""), 0);
    const Bytes made = ReadFile(Path("s.dem"));
    const Bytes committed = ReadFile(kRepo / "samples" / "quorlan-sample.dem");
    // A missing file reads as empty, so without this check a failed write and an absent sample
    // would compare as equal.
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(made == committed) << "regenerate samples/quorlan-sample.dem with demogen sample";
}

TEST(Sample, CoversTheCasesItIsMeantToShow) {
    Demo demo;
    ASSERT_TRUE(ParseDemo(MakeOneGoDemo(SampleLevels()), demo));
    const std::vector<std::string> maps = CheckOneGoShape(demo);
    ASSERT_GE(maps.size(), 4u);
    // A set drops duplicates, so fewer names than levels means that some map is played more than
    // once.
    EXPECT_LT(std::set<std::string>(maps.begin(), maps.end()).size(), maps.size())
        << "a repeated map";

    const std::vector<Announcement> found = Announcements(demo);
    EXPECT_GT(found.size() * 2, maps.size()) << "times on most levels";
    EXPECT_LT(found.size(), maps.size()) << "but not on all";
    bool threePrints = false;
    // Three prints are the minutes, the colon and the seconds printed separately, a form that a
    // reader has to join again.
    for (const Announcement& a : found) threePrints |= a.timePrints.size() == 3;
    EXPECT_TRUE(threePrints);
    EXPECT_FALSE(GrenadeNoticeLevels(demo).empty());
}

TEST_F(TempDir, BlocksCommandWritesOrdinaryBlocks) {
    // A count of 0 must still give a valid file, with a first line and no blocks.
    for (int count : {0, 202, 404}) {
        SCOPED_TRACE(count);
        const std::string out = Path("b" + std::to_string(count) + ".dem");
        ASSERT_EQ(RunDemogen("blocks \"" + out + "\" " + std::to_string(count)), 0);
        Demo demo;
        ASSERT_TRUE(ParseDemo(ReadFile(out), demo));
        EXPECT_EQ(demo.blocks.size(), static_cast<size_t>(count));
        for (const Block& b : demo.blocks) {
            for (const Message& m : b.messages) {
                // These blocks are filler: no level may start in them and the recording may not
                // end, so the number of blocks is exactly the number that was asked for.
                EXPECT_NE(m.code, kMsgServerInfo);
                EXPECT_NE(m.code, kMsgDisconnect);
            }
        }
    }
}

TEST_F(TempDir, LevelsCommandWritesOneLevelPerMap) {
    ASSERT_EQ(RunDemogen("levels \"" + Path("l.dem") + "\" e1m1 e1m1 e2m5"), 0);
    Demo demo;
    ASSERT_TRUE(ParseDemo(ReadFile(Path("l.dem")), demo));
    // The repeated name makes two levels, not one; levels are neither merged nor sorted.
    EXPECT_EQ(CheckOneGoShape(demo), (std::vector<std::string>{"e1m1", "e1m1", "e2m5"}));
    std::set<std::string> times;
    for (const Announcement& a : Announcements(demo)) times.insert(Joined(a.timePrints));
    // Three different times for three levels, so a test that mixes up levels of the same map can
    // be caught by its time.
    EXPECT_EQ(times.size(), 3u);
}

TEST_F(TempDir, ProtocolsCommandWritesTheGivenLevels) {
    const std::string out = Path("p.dem"), listing = Path("p.txt");
    // An argument is a number, optionally with flags after a slash, "+x" for extensions and a
    // marker name before a colon. Flags are read as decimal unless they begin with 0x, so 999/10
    // means 0x0A.
    ASSERT_EQ(RunDemogen("protocols \"" + out + "\" 15+x 666 999/0x12+x 999/10 FTE2:999/0x12 " +
                         "FTEX:3504 > \"" + listing + "\""),
              0);
    const Bytes bytes = ReadFile(out);
    std::vector<LevelOptions> levels(6);
    // The command has four maps to give out and starts again at e1m1 for the fifth level.
    const char* const maps[] = {"e1m1", "e1m2", "e1m3", "e1m4", "e1m1", "e1m2"};
    const BuilderProtocol protocols[] = {{15, 0},     {666, 0},    {999, 0x12},
                                         {999, 0x0A}, {999, 0x12}, {3504, 0}};
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i].map = maps[i];
        levels[i].announcedTime = StitchedLevelTime(static_cast<int>(i));
        levels[i].protocol = protocols[i];
        levels[i].extensions = i == 0 || i == 2;
    }
    // A marker without a value of its own gets 0, unlike the form FTE2/0x28 in the next test.
    levels[4].serverInfoPrefix = {kMarkerFte2, 0};
    levels[5].serverInfoPrefix = {kMarkerFtex, 0};
    const DemoBuilder expected = BuildOneGoDemo(levels);
    EXPECT_TRUE(bytes == expected.Bytes());
    const Bytes text = ReadFile(listing);
    // The program's report is compared as a whole, including the path as it was given, so a change
    // in its wording has to be made here too.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              out + ": " + std::to_string(expected.BlockCount()) + " blocks, " +
                  std::to_string(expected.MessageCount()) + " messages\n");
}

TEST_F(TempDir, CdTrackOptionGivesTheFirstLine) {
    const std::vector<LevelOptions> levels = LevelsForMaps({"e1m1", "e1m2"});
    // The option goes in front of the command. It must change the first line alone, so the file is
    // compared with one built by the library from the same levels.
    ASSERT_EQ(RunDemogen("--cdtrack 2 levels \"" + Path("l.dem") + "\" e1m1 e1m2"), 0);
    EXPECT_TRUE(ReadFile(Path("l.dem")) == MakeOneGoDemo(levels, nullptr, nullptr, "2"));
    // The protocols command, a level of FTE after a plain one included.
    ASSERT_EQ(RunDemogen("--cdtrack \" 11\" protocols \"" + Path("p.dem") +
                         "\" 666 FTE2/0x28:999/0x12 > /dev/null"),
              0);
    std::vector<LevelOptions> protocols(2);
    protocols[0].map = "e1m1";
    protocols[0].protocol = {666, 0};
    protocols[1].map = "e1m2";
    protocols[1].protocol = {999, 0x12};
    protocols[1].serverInfoPrefix = {kMarkerFte2, 0x28};
    for (size_t i = 0; i < 2; ++i) protocols[i].announcedTime = StitchedLevelTime((int)i);
    EXPECT_TRUE(ReadFile(Path("p.dem")) == MakeOneGoDemo(protocols, nullptr, nullptr, " 11"));
}

TEST_F(TempDir, BadArgumentsFail) {
    const std::string out = "\"" + Path("x.dem") + "\"";
    // Among these are missing operands, a number with letters behind it, a target of 0, a negative
    // protocol, flags of 33 bits that do not fit into 32, an unknown suffix, an unknown marker,
    // and the track option with a command that does not take it or with no command at all.
    for (const std::string& args : std::vector<std::string>{
             "", "sample", "blocks " + out, "blocks " + out + " 12x", "levels " + out,
             "stitch " + out + " 0 in.dem", "stitch " + out + " 5", "unknown " + out,
             "protocols " + out, "protocols " + out + " 999/", "protocols " + out + " x",
             "protocols " + out + " -15", "protocols " + out + " 999/0x1FFFFFFFF",
             "protocols " + out + " 15+y", "protocols " + out + " FTE3:999",
             "--cdtrack 2 sample " + out, "--cdtrack", "--cdtrack 2"}) {
        SCOPED_TRACE(args);
        // Error messages are sent away to keep the test output readable; the exit status alone is
        // judged.
        EXPECT_NE(RunDemogen(args + " 2>/dev/null"), 0);
    }
    // Here the arguments are well formed and the failure comes from the input file, so errors in
    // the work itself must also reach the exit status.
    EXPECT_NE(RunDemogen("stitch " + out + " 1 \"" + Path("missing.dem") + "\" 2>/dev/null"), 0);
}

// ---------------------------------------------------------------------------
// Stitching

// Checks a stitched file's framing and chaining; returns its level count.
size_t CheckStitched(const std::string& path, const StitchResult& result, uint64_t target) {
    const Bytes bytes = ReadFile(path);
    EXPECT_EQ(bytes.size(), result.bytesWritten);
    // The target is a lower limit: whole levels are added until it is reached, so the file is
    // usually somewhat larger.
    EXPECT_GE(bytes.size(), target);
    Demo demo;
    // Returning 0 makes the caller's comparison with its expected level count fail as well.
    if (!ParseDemo(bytes, demo)) return 0;
    size_t reconnects = 0;
    for (const Block& b : demo.blocks) reconnects += IsReconnectBlock(b);
    const std::vector<std::string> maps = CheckOneGoShape(demo);
    EXPECT_EQ(maps.size(), static_cast<size_t>(result.levels));
    // With no reconnect after the last level, there is one fewer than there are levels. The
    // stitcher's own counts are checked against what the reader finds in the file.
    EXPECT_EQ(reconnects, maps.size() - 1);
    EXPECT_EQ(reconnects, static_cast<size_t>(result.reconnectBlocks));

    // Every level but the last announces a time of its own.
    const std::vector<Announcement> found = Announcements(demo);
    std::set<std::string> times;
    for (const Announcement& a : found) times.insert(Joined(a.timePrints));
    // The set removes repeats, so this number is reached just when the announced times all differ.
    // That matters because the same input is used several times and its copies would otherwise
    // look alike.
    EXPECT_EQ(times.size(), maps.size() - 1);
    return maps.size();
}

TEST_F(TempDir, StitchRepeatsInputsUntilTheTarget) {
    std::vector<LevelOptions> one(1), two(1);
    one[0].map = "e1m1";
    // Different numbers of frames give the two inputs different sizes, so the target below fits
    // one particular order of levels.
    one[0].frames = 300;
    two[0].map = "e1m2";
    two[0].frames = 500;
    const Bytes first = MakeOneGoDemo(one), second = MakeOneGoDemo(two);
    std::ofstream(Path("one.dem"), std::ios::binary)
        .write(reinterpret_cast<const char*>(first.data()), first.size());
    std::ofstream(Path("two.dem"), std::ios::binary)
        .write(reinterpret_cast<const char*>(second.data()), second.size());

    // Taken in turn, five levels amount to about three times the first input and twice the second.
    // The extra half of the second is far more than the few bytes that joining changes, so a sixth
    // level is needed and a seventh is not.
    const uint64_t target = 3 * first.size() + 2 * second.size() + second.size() / 2;
    StitchResult result =
        StitchRealLevels({Path("one.dem"), Path("two.dem")}, target, Path("out.dem"));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.levels, 6);
    EXPECT_EQ(CheckStitched(Path("out.dem"), result, target), 6u);

    Demo demo;
    ASSERT_TRUE(ParseDemo(ReadFile(Path("out.dem")), demo));
    std::vector<std::string> maps;
    for (const Block& b : demo.blocks)
        if (!LevelStartMap(b).empty()) maps.push_back(LevelStartMap(b));
    EXPECT_EQ(maps, (std::vector<std::string>{"e1m1", "e1m2", "e1m1", "e1m2", "e1m1", "e1m2"}));

    // A target below one input gives that input alone, unchanged.
    result = StitchRealLevels({Path("one.dem"), Path("two.dem")}, 1, Path("small.dem"));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.levels, 1);
    // A single level has no join and, being the last, gets no time added, so the bytes must be the
    // input's own.
    EXPECT_EQ(ReadFile(Path("small.dem")), first);
}

TEST_F(TempDir, StitchEndsWithOneDisconnectEvenWithoutOneInTheInput) {
    std::vector<LevelOptions> level(1);
    // The input stops after its frames, so there is no final block to remove before a join and
    // none to keep at the end. The stitcher has to add the disconnect itself.
    level[0].endWithDisconnect = false;
    const Bytes input = MakeOneGoDemo(level);
    std::ofstream(Path("in.dem"), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), input.size());
    StitchResult result = StitchRealLevels({Path("in.dem")}, 2 * input.size(), Path("out.dem"));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(CheckStitched(Path("out.dem"), result, 2 * input.size()), 2u);
}

TEST_F(TempDir, StitchOfRealDemosKeepsTheirBlocks) {
    const fs::path data = kRepo / ".." / "shared" / "data";
    const std::string demo1 = (data / "qfm_demo1.dem").string(),
                      demo3 = (data / "qfm_demo3.dem").string();
    // The recordings lie outside the repository folder. When they are absent the test fails
    // visibly instead of being skipped.
    ASSERT_TRUE(fs::exists(demo1) && fs::exists(demo3)) << data;
    // This is 2 MiB, enough to need the first recording again after both were used, which gives
    // the three levels expected below.
    const uint64_t target = 2u << 20;
    StitchResult result = StitchRealLevels({demo1, demo3}, target, Path("real.dem"));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(CheckStitched(Path("real.dem"), result, target), 3u);

    // The first input comes through whole except its final disconnect block.
    const Bytes input = ReadFile(demo1), output = ReadFile(Path("real.dem"));
    // Needed before the comparison, which reads as many bytes from output as it takes from input.
    ASSERT_GT(output.size(), input.size());
    // A lone disconnect block is 16 bytes of header and 1 of code. Those 17 bytes are replaced at
    // the join, and everything in front of them has to be untouched.
    EXPECT_TRUE(std::equal(input.begin(), input.end() - 17, output.begin()));
}

TEST_F(TempDir, StitchRejectsBadInputs) {
    const Bytes good = MakeOneGoDemo(std::vector<LevelOptions>(1));
    // The last block is the 17-byte disconnect. Taking off 5 bytes leaves 12, which is less than a
    // header, so the cut falls inside the framing.
    std::ofstream(Path("cut.dem"), std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), good.size() - 5);
    std::ofstream(Path("noline.dem"), std::ios::binary).write("12345", 5);
    DemoBuilder zero;
    // The body holds a real message while the header says 0, so it is the stated length that has
    // to be refused. The next file states 65537, one more than the largest length allowed.
    zero.Block().Nop().DeclaredLength(0);
    ASSERT_TRUE(zero.WriteFile(Path("zero.dem")));
    DemoBuilder huge;
    huge.Block().Nop().DeclaredLength(65537);
    ASSERT_TRUE(huge.WriteFile(Path("huge.dem")));
    // A correct first line with nothing behind it is still no use as an input, since it holds no
    // level to repeat.
    ASSERT_TRUE(DemoBuilder().WriteFile(Path("noblocks.dem")));

    for (const char* name :
         {"cut.dem", "noline.dem", "zero.dem", "huge.dem", "noblocks.dem", "missing.dem"}) {
        SCOPED_TRACE(name);
        StitchResult result = StitchRealLevels({Path(name)}, 1 << 20, Path("out.dem"));
        EXPECT_FALSE(result.ok);
        // A failure must come with a text that says what was wrong, not just with ok being false.
        EXPECT_FALSE(result.error.empty());
    }
    // With no inputs there is nothing to repeat, so the call has to fail rather than go on towards
    // a target that it can never reach.
    EXPECT_FALSE(StitchRealLevels({}, 1, Path("out.dem")).ok);
    EXPECT_FALSE(StitchRealLevels({Path("cut.dem")}, 1, Path("no-folder/out.dem")).ok);
}

}  // namespace

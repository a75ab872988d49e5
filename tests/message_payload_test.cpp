// Tests of the payload rules: the size of every message kind, texts at the
// 2048-byte buffer limit, server-info lists, undefined codes and temp-entity
// types, and messages that do not fit what is left of their block.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one ReadMessage call gave.
struct Outcome {
    // The defaults stand for a failed read: code stays -1 and payload stays empty unless ReadOne
    // sees ReadResult::Ok, so a test should check result before the other fields.
    ReadResult result = ReadResult::Ok;
    int code = -1;
    Bytes payload;
    int64_t consumed = 0;  // stream bytes taken, code byte included
};

// Reads one message from input with the given budget. The input and the
// payload room are heap blocks of exactly their size, so that any read or
// write past them is caught by the address sanitizer.
Outcome ReadOne(const Bytes& input, int64_t budget, DemoProtocol protocol = kProtocol15) {
    // The stream reads this exact-size copy and not input itself, because a vector may own spare
    // capacity past its end, where a read too far could go unnoticed.
    auto data = std::make_unique<uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), data.get());
    // The budget counts the code byte, which is not part of the payload, so the payload room is
    // one byte smaller: a budget of 12 gives 11 bytes. Budgets of 0 and 1 leave no room at all,
    // and the test avoids a negative size by asking for an empty array.
    auto room = std::make_unique<uint8_t[]>(budget > 1 ? (size_t)budget - 1 : 0);
    InStream stream;
    OpenInMemory(&stream, data.get(), input.size());
    MessageFields message{};
    Outcome out;
    // ReadMessage may change the protocol it is given, as a server-info does. Here it changes the
    // local copy, which is dropped on return; use ProtocolAfter to see the protocol a message
    // leaves behind.
    out.result = ReadMessage(&stream, &protocol, room.get(), budget, &message);
    // The position is taken whatever the result, since KnownSizeFailsBeforeThePayloadIsRead checks
    // how far a failed read went.
    out.consumed = InPosition(&stream);
    if (out.result == ReadResult::Ok) {
        out.code = message.code;
        // The payload is copied while the heap blocks still exist; both are freed when this
        // function returns.
        out.payload.assign(message.payload, message.payload + message.length);
    }
    return out;
}

// Reads every message of input in turn with a large budget; their codes and
// lengths, and -3 as the code when a read fails.
std::vector<std::pair<int, int>> ReadAll(const Bytes& input, DemoProtocol protocol = kProtocol15) {
    // The room is reused by each message, so nothing but code and length outlives a turn of the
    // loop. The protocol variable, in contrast, carries over: a server-info or version message
    // decides how the messages behind it are sized.
    std::vector<std::pair<int, int>> messages;
    std::vector<uint8_t> room(kMaxBlockLength);
    InStream stream;
    OpenInMemory(&stream, input.data(), input.size());
    // A stream that ends exactly between two messages ends the loop without a -3 entry, so a list
    // without -3 means the input was read to its end.
    while (PeekByte(&stream) >= 0) {
        MessageFields m{};
        if (ReadMessage(&stream, &protocol, room.data(), kMaxBlockLength, &m) != ReadResult::Ok) {
            // After a failed read the start of the next message is unknown, so reading stops and
            // -3 is the last entry. Codes are single bytes, 0 to 255, so -3 cannot be mistaken for
            // one.
            messages.push_back({-3, 0});
            break;
        }
        messages.push_back({m.code, m.length});
    }
    return messages;
}

// Bytes put behind a message under test, so that a reader taking too much finds data instead of
// the end of the stream, and the excess shows in consumed or in the payload.
const Bytes kSentinel = {0xEE, 0xEE, 0xEE};

// The left side is taken by value and extended, so neither operand changes and message bytes can
// be chained in the order they appear in the stream.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A code byte, the given leading payload bytes, then filler up to total
// payload bytes.
Bytes Msg(int code, Bytes lead, size_t total) {
    // The filler counts up from 0xA1, so neighbouring bytes differ and a payload that is shifted
    // or has a byte missing does not compare equal. total leaves out the code byte, hence the + 1
    // in the loop. A lead longer than total is kept whole, not cut.
    Bytes b = {(uint8_t)code};
    b.insert(b.end(), lead.begin(), lead.end());
    for (uint8_t i = 0xA1; b.size() < total + 1; i++) b.push_back(i);
    return b;
}

// A code byte, optional leading bytes, then a text with its terminator.
Bytes TextMsg(int code, const std::string& text, Bytes lead = {}) {
    // The payload length is the lead, the characters and one zero: a lightstyle with the lead {5}
    // and the text "m" has 1 + 1 + 1 = 3 bytes.
    return Bytes{(uint8_t)code} + lead + TextPayload(text);
}

// The message bytes of a builder holding one message (first line empty).
Bytes BuiltMessage(const std::function<void(DemoBuilder&)>& add) {
    DemoBuilder builder("");
    add(builder);
    Bytes all = builder.Bytes();
    // The builder's output is a whole demo. The empty first line leaves a single newline, then
    // comes the block's head of 16 bytes: its 4-byte length and three 4-byte view angles. What
    // follows is the message alone, provided add writes into a single block.
    return Bytes(all.begin() + 1 + 16, all.end());
}

// ---------------------------------------------------------------- sizes

TEST(ReadMessage, EveryKindHasItsProtocolSize) {
    // One row per message shape under protocol 15. The length is the payload without the code
    // byte, and the message holds exactly that much, so the reader has to find the length from the
    // code and the flag bytes in the lead.
    struct Case {
        const char* name;
        Bytes message;
        int length;
    };
    const std::string name(30, 'n');
    // Sizes grow from a base by flag bits. A sound has 10 bytes, and five of its bits add one
    // each, hence 14 for 0xFF. Clientdata has 14 bytes; the eight low bits and 0x1000, 0x2000 and
    // 0x4000 add one each, so ff 7f gives 14 + 8 + 3 = 25, while 0x0F00 adds nothing. An entity
    // with transparency has 1 flag byte, 1 number byte and two floats, 10 in all; if the first
    // float is 2.0 (00 00 00 40) a third follows, which makes 14.
    const Case cases[] = {
        {"bad", Msg(0, {}, 0), 0},
        {"nop", Msg(1, {}, 0), 0},
        {"disconnect", Msg(2, {}, 0), 0},
        {"updatestat", Msg(3, {}, 5), 5},
        {"version", Msg(4, {15, 0, 0, 0}, 4), 4},
        {"setview", Msg(5, {}, 2), 2},
        {"sound flags 0", Msg(6, {0x00}, 10), 10},
        {"sound flags 1", Msg(6, {0x01}, 11), 11},
        {"sound flags 2", Msg(6, {0x02}, 11), 11},
        {"sound flags 3", Msg(6, {0x03}, 12), 12},
        {"sound flags without data", Msg(6, {0xE4}, 10), 10},
        {"sound large entity", Msg(6, {0x08}, 11), 11},
        {"sound large sound", Msg(6, {0x10}, 11), 11},
        {"sound every flag", Msg(6, {0xFF}, 14), 14},
        {"time", Msg(7, {}, 4), 4},
        {"print five chars", TextMsg(8, "hello"), 6},
        {"print empty", TextMsg(8, ""), 1},
        {"stufftext", TextMsg(9, "reconnect\n"), 11},
        {"setangle", Msg(10, {}, 3), 3},
        {"lightstyle", TextMsg(12, "m", {5}), 3},
        {"updatename", TextMsg(13, "player", {1}), 8},
        {"updatefrags", Msg(14, {}, 3), 3},
        {"clientdata 0 0", Msg(15, {0, 0}, 14), 14},
        {"clientdata ff 7f", Msg(15, {0xFF, 0x7F}, 25), 25},
        {"clientdata extension, no field", Msg(15, {0x00, 0x80, 0x00}, 15), 15},
        {"clientdata extension fields", Msg(15, {0x00, 0x80, 0x7F}, 22), 22},
        {"clientdata second extension", Msg(15, {0x00, 0x80, 0x80, 0x03}, 18), 18},
        {"clientdata every bit", Msg(15, {0xFF, 0xFF, 0xFF, 0xFF}, 36), 36},
        {"clientdata 01 00", Msg(15, {0x01, 0x00}, 15), 15},
        {"clientdata ff 00", Msg(15, {0xFF, 0x00}, 22), 22},
        {"clientdata 00 0f", Msg(15, {0x00, 0x0F}, 14), 14},
        {"clientdata 00 0f ext", Msg(15, {0x00, 0x0F}, 14), 14},
        {"clientdata 00 70", Msg(15, {0x00, 0x70}, 17), 17},
        {"stopsound", Msg(16, {}, 2), 2},
        {"updatecolors", Msg(17, {}, 2), 2},
        {"particle", Msg(18, {}, 11), 11},
        {"damage", Msg(19, {}, 8), 8},
        {"spawnstatic", Msg(20, {}, 13), 13},
        {"spawnbinary", Msg(21, {}, 0), 0},
        {"spawnbaseline", Msg(22, {}, 15), 15},
        {"setpause", Msg(24, {}, 1), 1},
        {"signonnum", Msg(25, {}, 1), 1},
        {"centerprint", TextMsg(26, "Grenade "), 9},
        {"killedmonster", Msg(27, {}, 0), 0},
        {"foundsecret", Msg(28, {}, 0), 0},
        {"spawnstaticsound", Msg(29, {}, 9), 9},
        {"intermission", Msg(30, {}, 0), 0},
        {"finale", TextMsg(31, name), 31},
        {"cdtrack", Msg(32, {}, 2), 2},
        {"sellscreen", Msg(33, {}, 0), 0},
        {"cutscene", TextMsg(34, "x"), 2},
        {"entity 128", Msg(128, {}, 1), 1},
        {"entity 129 extra 0", Msg(129, {0x00}, 2), 2},
        {"entity 255 extra 7f", Msg(255, {0x7F}, 17), 17},
        {"entity origin1", Msg(0x82, {}, 3), 3},
        {"entity origins", Msg(0x8E, {}, 7), 7},
        {"entity angle2", Msg(0x90, {}, 2), 2},
        {"entity nolerp adds nothing", Msg(0xA0, {}, 1), 1},
        {"entity frame", Msg(0xC0, {}, 2), 2},
        {"entity long number", Msg(0x81, {0x40}, 3), 3},
        {"entity transparency", Msg(0x81, {0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 10), 10},
        {"entity transparency and fullbright", Msg(0x81, {0x80, 1, 0, 0, 0, 0x40}, 14), 14},
        {"skybox", TextMsg(37, "sky1"), 5},
        {"bf", Msg(40, {}, 0), 0},
        {"fog", Msg(41, {}, 6), 6},
        {"spawnbaseline2 plain", Msg(42, {1, 0, 0x00}, 16), 16},
        {"spawnbaseline2 every bit", Msg(42, {1, 0, 0x0F}, 20), 20},
        {"spawnstatic2 plain", Msg(43, {0x00}, 14), 14},
        {"spawnstatic2 large model", Msg(43, {0x01}, 15), 15},
        {"spawnstaticsound2", Msg(44, {}, 10), 10},
        {"achievement", TextMsg(52, "ACH_1"), 6},
        {"localsound byte", Msg(56, {0x00}, 2), 2},
        {"localsound short", Msg(56, {0x10}, 3), 3},
        {"entity model skin effects", Msg(0x81, {0x34}, 5), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.message.size(), (size_t)c.length + 1);  // the fixture itself
        // With the largest budget and bytes to spare behind the message, the limits play no part,
        // and the result depends on the size rule alone.
        Outcome out = ReadOne(c.message + kSentinel, kMaxBlockLength);
        ASSERT_EQ(out.result, ReadResult::Ok);
        EXPECT_EQ(out.code, c.message[0]);
        EXPECT_EQ(out.payload, Bytes(c.message.begin() + 1, c.message.end()));
        // The payload can be right while the stream stands in the wrong place. One byte more than
        // the length, for the code, means that the next read starts at the next message.
        EXPECT_EQ(out.consumed, c.length + 1);
    }
}

TEST(ReadMessage, TempEntityTypesHaveTheirSizesAndOthersFail) {
    // The lengths include the type byte: a point effect is 1 + 3 * 2 = 7 bytes, type 12 has two
    // more bytes after its point, and a beam is 1 + 2 + 6 * 2 = 15, an entity number and two
    // points.
    const int kLengths[14] = {7, 7, 7, 7, 7, 15, 15, 7, 7, 15, 7, 7, 9, 15};
    for (int type = 0; type < 256; type++) {
        SCOPED_TRACE(type);
        // Fifteen bytes fit the longest type. A failure for a type above 13 therefore comes from
        // the type itself and not from missing data, and the shorter types simply leave filler in
        // the stream.
        Bytes message = Msg(23, {(uint8_t)type}, 15);
        Outcome out = ReadOne(message + kSentinel, kMaxBlockLength);
        if (type > 13) {
            EXPECT_EQ(out.result, ReadResult::BadBlock);
            continue;
        }
        ASSERT_EQ(out.result, ReadResult::Ok);
        ASSERT_EQ(out.payload.size(), (size_t)kLengths[type]);
        // The message is longer than most types need, so the expected payload is cut from its
        // start, just behind the code byte, to the type's own length.
        EXPECT_EQ(out.payload, Bytes(message.begin() + 1, message.begin() + 1 + kLengths[type]));
    }
}

TEST(ReadMessage, UndefinedCodesFail) {
    // The codes from 35 to 127 that have a size under protocol 15 without FTE's prefix. A code
    // that gains a rule there must be added here as well as to the size table, or
    // UndefinedCodesFail breaks.
    const std::set<int> defined = {37, 40, 41, 42, 43, 44, 52, 56};
    // Codes up to 34 belong to the base protocol, and from 128 on the high bit marks an entity
    // update, so these are the codes between the two.
    for (int code = 35; code <= 127; code++) {
        if (defined.count(code)) continue;
        SCOPED_TRACE(code);
        // The 20 filler bytes keep the stream from running out, so BadBlock here means the code
        // was refused.
        Outcome out = ReadOne(Msg(code, {}, 20), kMaxBlockLength);
        EXPECT_EQ(out.result, ReadResult::BadBlock);
    }
}

// Every message the generator can make: one for each kind, with the flag
// and type variants that change the size.
std::vector<std::pair<std::string, std::function<void(DemoBuilder&)>>> GeneratedMessages() {
    // Each entry pairs a name for the failure trace with a function that adds one message to a
    // builder. The functions run later, in the test, so they must not refer to locals of this
    // function.
    std::vector<std::pair<std::string, std::function<void(DemoBuilder&)>>> all = {
        {"bad", [](DemoBuilder& b) { b.Bad(); }},
        {"nop", [](DemoBuilder& b) { b.Nop(); }},
        {"disconnect", [](DemoBuilder& b) { b.Disconnect(); }},
        {"updatestat", [](DemoBuilder& b) { b.UpdateStat(3, -7); }},
        {"version", [](DemoBuilder& b) { b.Version(); }},
        {"setview", [](DemoBuilder& b) { b.SetView(300); }},
        {"time", [](DemoBuilder& b) { b.Time(12.5f); }},
        {"print", [](DemoBuilder& b) { b.Print("You got the shells\n"); }},
        {"print 2046", [](DemoBuilder& b) { b.Print(std::string(2046, 'p')); }},
        {"stufftext", [](DemoBuilder& b) { b.StuffText("reconnect\n"); }},
        {"setangle", [](DemoBuilder& b) { b.SetAngle(); }},
        {"serverinfo",
         [](DemoBuilder& b) {
             b.ServerInfo("the Slipgate Complex", {"maps/e1m1.bsp", "progs/player.mdl"},
                          {"weapons/r_exp3.wav"});
         }},
        {"serverinfo empty", [](DemoBuilder& b) { b.ServerInfo("", {}, {}); }},
        {"lightstyle", [](DemoBuilder& b) { b.LightStyle(5, "mmnmmommommnonmmonqnmmo"); }},
        {"updatename", [](DemoBuilder& b) { b.UpdateName(0, "player"); }},
        {"updatefrags", [](DemoBuilder& b) { b.UpdateFrags(0, 12); }},
        {"stopsound", [](DemoBuilder& b) { b.StopSound(); }},
        {"updatecolors", [](DemoBuilder& b) { b.UpdateColors(0, 0x4D); }},
        {"particle", [](DemoBuilder& b) { b.Particle(); }},
        {"damage", [](DemoBuilder& b) { b.Damage(); }},
        {"spawnstatic", [](DemoBuilder& b) { b.SpawnStatic(); }},
        {"spawnbinary", [](DemoBuilder& b) { b.SpawnBinary(); }},
        {"spawnbaseline", [](DemoBuilder& b) { b.SpawnBaseline(77); }},
        {"setpause", [](DemoBuilder& b) { b.SetPause(1); }},
        {"signonnum", [](DemoBuilder& b) { b.SignonNum(2); }},
        {"centerprint", [](DemoBuilder& b) { b.CenterPrint("Ogre-Grenade"); }},
        {"killedmonster", [](DemoBuilder& b) { b.KilledMonster(); }},
        {"foundsecret", [](DemoBuilder& b) { b.FoundSecret(); }},
        {"spawnstaticsound", [](DemoBuilder& b) { b.SpawnStaticSound(); }},
        {"intermission", [](DemoBuilder& b) { b.Intermission(); }},
        {"finale", [](DemoBuilder& b) { b.Finale("Congratulations"); }},
        {"cdtrack", [](DemoBuilder& b) { b.CdTrack(2, 2); }},
        {"sellscreen", [](DemoBuilder& b) { b.SellScreen(); }},
        {"cutscene", [](DemoBuilder& b) { b.Cutscene(""); }},
    };
    // The variants made in loops capture their loop value by copy; a reference would dangle by the
    // time the test calls the function.
    for (int flags = 0; flags < 4; flags++)
        all.push_back({"sound " + std::to_string(flags), [=](DemoBuilder& b) { b.Sound(flags); }});
    // Each value is split into the low and the high flag byte: 0x7001 becomes 0x01 and 0x70. None
    // has bit 0x8000 set, so the messages carry no extension bytes.
    for (int bits : {0x0000, 0x7FFF, 0x00FF, 0x7F00, 0x7001, 0x0F00})
        all.push_back({"clientdata " + std::to_string(bits),
                       [=](DemoBuilder& b) { b.ClientData(bits & 0xFF, bits >> 8); }});
    for (int type = 0; type <= 13; type++)
        all.push_back(
            {"temp entity " + std::to_string(type), [=](DemoBuilder& b) { b.TempEntity(type); }});
    // Bit 0x01 of the code announces the extra flag byte: 128 and 0xFE have it clear, 129 and 0xFF
    // have it set.
    for (int code : {128, 129, 0xFE, 0xFF})
        all.push_back({"entity " + std::to_string(code),
                       [=](DemoBuilder& b) { b.EntityUpdate(code, 0x7F); }});
    return all;
}

TEST(ReadMessage, GeneratedMessagesAreReadWholeAndOnlyWhole) {
    for (const auto& [name, add] : GeneratedMessages()) {
        SCOPED_TRACE(name);
        const Bytes message = BuiltMessage(add);
        // A budget covers the code byte too, so the smallest budget that lets the message through
        // is its whole size.
        const int64_t needed = (int64_t)message.size();  // code byte + payload

        Outcome whole = ReadOne(message + kSentinel, kMaxBlockLength);
        ASSERT_EQ(whole.result, ReadResult::Ok);
        EXPECT_EQ(whole.code, message[0]);
        EXPECT_EQ(whole.payload, Bytes(message.begin() + 1, message.end()));
        EXPECT_EQ(whole.consumed, needed);

        // Exactly the bytes it needs are enough; one fewer is not.
        EXPECT_EQ(ReadOne(message, needed).result, ReadResult::Ok);
        // The input is complete here and only the budget is short. The cuts further down are the
        // reverse case, a large budget with a stream that is short, so the two limits are checked
        // apart from each other.
        EXPECT_EQ(ReadOne(message, needed - 1).result, ReadResult::BadBlock);
        EXPECT_EQ(ReadOne(message, 0).result, ReadResult::BadBlock);

        // A stream that ends anywhere inside the message.
        for (size_t cut = 0; cut < message.size(); cut++) {
            // The cut at 0 gives an empty stream, where even the code byte is missing; the last
            // cut leaves out just the final byte. ReadOne copies the piece to a heap block of its
            // exact size, so reading on past the cut is caught.
            Outcome out =
                ReadOne(Bytes(message.begin(), message.begin() + (long)cut), kMaxBlockLength);
            if (out.result != ReadResult::BadBlock) ADD_FAILURE() << "cut at " << cut;
        }
    }
}

TEST(ReadMessage, EveryEntityUpdateFlagCombinationHasItsSize) {
    // Odd codes carry an extra flag byte and are tried with 128 values of it, even codes have none
    // and are tried once: 64 * 128 + 64 = 8256 messages.
    for (int code = 128; code < 256; code++) {
        // Extra flag bytes without 0x80: bit 0x8000 is transparency in 15.
        for (int extra = 0; extra < ((code & 1) ? 128 : 1); extra++) {
            Bytes message = BuiltMessage([&](DemoBuilder& b) { b.EntityUpdate(code, extra); });
            Outcome out = ReadOne(message + kSentinel, kMaxBlockLength);
            // The three checks are joined and reported by code and extra value, so the loop goes
            // on after a failure and shows which flag combinations are wrong.
            if (out.result != ReadResult::Ok || out.consumed != (int64_t)message.size() ||
                out.payload != Bytes(message.begin() + 1, message.end()))
                ADD_FAILURE() << "code " << code << " extra " << extra;
        }
    }
}

TEST(ReadMessage, KnownSizeFailsBeforeThePayloadIsRead) {
    struct Case {
        const char* name;
        Bytes message;
        int64_t budget;
        // The bytes that decide the size, code byte included. Taking more would mean that the
        // reader had begun on a payload which it could already tell does not fit.
        int64_t consumedAtMost;
    };
    // The budgets are too small for the message plus its code byte. Sound with flags 3 needs 12 +
    // 1 = 13 bytes, so 12 fails, and by then the code and the flag byte may be gone: 2. Extended
    // clientdata needs 17 bytes; its code, two flag bytes and two extension bytes are 5, which is
    // more than the budget of 4, and for this reason the limit is stated as "at most".
    const Case cases[] = {
        {"updatestat in 5", Msg(3, {}, 5), 5, 1},
        {"spawnbaseline in 2", Msg(22, {}, 15), 2, 1},
        {"sound flags 3 in 12", Msg(6, {3}, 12), 12, 2},
        {"clientdata ff 7f in 25", Msg(15, {0xFF, 0x7F}, 25), 25, 3},
        {"clientdata extended in 4", Msg(15, {0x00, 0x80, 0x80, 0x00}, 16), 4, 5},
        {"temp entity 13 in 10", Msg(23, {13}, 15), 10, 2},
        {"entity 255 in 17", Msg(255, {0x7F}, 17), 17, 2},
        {"entity transparency in 9", Msg(0x81, {0x80}, 10), 9, 2},
        {"nothing left for the code", Msg(1, {}, 0), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input holds the whole message, so the failure can come from nothing but the budget.
        Outcome out = ReadOne(c.message, c.budget);
        EXPECT_EQ(out.result, ReadResult::BadBlock);
        EXPECT_LE(out.consumed, c.consumedAtMost);
    }
}

// ---------------------------------------------------------------- texts

TEST(ReadDemoString, StoresAtMost2047CharactersAndATerminator) {
    // The inputs that end in 'z' have one byte more than the text, to show that reading stops at
    // the terminator.
    struct Case {
        const char* name;
        Bytes input;
        // The characters stored plus the terminator, so an empty text gives 1. A count of 0 is
        // kept for a stream that ends before the terminator.
        int count;        // returned
        // With 2046 characters, 2047 bytes are taken and stored. With 2047 characters the buffer
        // is full before the terminator is reached: 2047 bytes are taken, the zero is supplied,
        // and 2048 is returned. Count and consumed differ in such cut texts.
        size_t consumed;  // bytes taken from the stream
    };
    const std::string t2046(2046, 'a'), t2047(2047, 'b'), t3000(3000, 'c');
    const Case cases[] = {
        {"empty", {0, 'z'}, 1, 1},
        {"short", TextPayload("abc") + Bytes{'z'}, 4, 4},
        {"2046 characters", TextPayload(t2046) + Bytes{'z'}, 2047, 2047},
        {"2047 characters", TextPayload(t2047) + Bytes{'z'}, 2048, 2047},
        {"3000 characters", TextPayload(t3000), 2048, 2047},
        {"stream ends inside", {'a', 'b'}, 0, 2},
        {"stream empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream gets a heap copy of exactly the input's size, so a read past it is caught, as
        // in ReadOne. The buffer below is likewise no larger than the reader is promised.
        auto data = std::make_unique<uint8_t[]>(c.input.size());
        std::copy(c.input.begin(), c.input.end(), data.get());
        auto buffer = std::make_unique<char[]>(kDemoStringBuffer);
        InStream stream;
        OpenInMemory(&stream, data.get(), c.input.size());
        int count = ReadDemoString(buffer.get(), &stream);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(InPosition(&stream), (int64_t)c.consumed);
        // A count of 0 means that no whole text was read, and the buffer's content is then not
        // checked.
        if (count > 0) {
            EXPECT_EQ(buffer[count - 1], 0);
            EXPECT_EQ(std::string(buffer.get(), count - 1),
                      std::string(c.input.begin(), c.input.begin() + count - 1));
        }
    }
}

TEST(ReadMessage, TextsAtTheBufferLimit) {
    // A text of 2047 characters or more is cut; its own terminator stays in
    // the stream and reads as a message of code 0 (svc_bad, no payload).
    struct Case {
        const char* name;
        Bytes messages;
        std::vector<std::pair<int, int>> read;  // code, length
    };
    // Lengths include the zero: 2046 characters give 2047 bytes, and 2047 or more give 2048. A
    // lightstyle has its style byte in front, which does not count against the text's limit, so
    // its cut form is 1 + 2048 = 2049.
    const Case cases[] = {
        {"print 2046",
         TextMsg(8, std::string(2046, 'x')) + Bytes{kSvcNop},
         {{8, 2047}, {kSvcNop, 0}}},
        {"print 2047",
         TextMsg(8, std::string(2047, 'x')) + Bytes{kSvcNop},
         {{8, 2048}, {kSvcBad, 0}, {kSvcNop, 0}}},
        {"stufftext 2047", TextMsg(9, std::string(2047, 'x')), {{9, 2048}, {kSvcBad, 0}}},
        {"lightstyle 2046", TextMsg(12, std::string(2046, 'm'), {3}), {{12, 2048}}},
        {"lightstyle 2047", TextMsg(12, std::string(2047, 'm'), {3}), {{12, 2049}, {kSvcBad, 0}}},
        // The 2048th character is read as a code: 'x' is undefined.
        {"print 2048", TextMsg(8, std::string(2048, 'x')), {{8, 2048}, {-3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading the whole sequence matters here: what a cut text leaves in the stream shows up
        // as the next entry, and the nop behind it proves that the reader is in step again.
        EXPECT_EQ(ReadAll(c.messages), c.read);
    }
    Outcome cut = ReadOne(TextMsg(8, std::string(2047, 'x')), kMaxBlockLength);
    Bytes expected(2047, 'x');
    expected.push_back(0);  // supplied, not read
    EXPECT_EQ(cut.payload, expected);
}

// ---------------------------------------------------------------- server info

TEST(ReadMessage, ServerInfoShapes) {
    // Models of 2047 characters are cut; the terminator left in the stream
    // then reads as the empty text that ends the list.
    std::vector<std::string> many;
    // Three hundred names exceed what a one-byte count could hold; the list is ended by an empty
    // text, so its length in names is not limited by a counter.
    for (int i = 0; i < 300; i++) many.push_back("progs/m" + std::to_string(i) + ".mdl");
    struct Case {
        const char* name;
        std::string level;
        std::vector<std::string> models, sounds;
        int length;        // payload length; -1: the whole payload as built
        int64_t consumed;  // -1: the whole message as built
    };
    // The fixed head is 6 bytes: the protocol number, maxclients and game type. Each empty list is
    // a single zero, so "start" with empty lists is 6 + 6 + 2 = 14. For the model of 2047 the
    // payload holds the supplied zero, then the leftover terminator ends the models, "progs/x.mdl"
    // is read as a sound (12 bytes), and the zero meant for the models ends the sounds. The real
    // sound list stays in the stream.
    const Case cases[] = {
        {"typical",
         "the Slipgate Complex",
         {"maps/e1m1.bsp", "progs/player.mdl"},
         {"a.wav"},
         -1,
         -1},
        {"empty level name", "", {"maps/e1m1.bsp"}, {"a.wav"}, -1, -1},
        {"empty lists", "start", {}, {}, 6 + 6 + 2, -1},
        {"nothing at all", "", {}, {}, 6 + 1 + 2, -1},
        {"300 models", "big", many, {"a.wav", "b.wav"}, -1, -1},
        {"model of 2046", "lvl", {std::string(2046, 'm'), "progs/x.mdl"}, {"a.wav"}, -1, -1},
        {"model of 2047",
         "lvl",
         {std::string(2047, 'm'), "progs/x.mdl"},
         {"a.wav"},
         6 + 4 + 2048 + 1 + 12 + 1,
         1 + 6 + 4 + 2047 + 1 + 12 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message =
            BuiltMessage([&](DemoBuilder& b) { b.ServerInfo(c.level, c.models, c.sounds); });
        int length = c.length < 0 ? (int)message.size() - 1 : c.length;
        // In the row with the cut model, length and consumed are the same number, 2072: the code
        // byte is consumed without being in the payload, and the supplied zero is in the payload
        // without being consumed.
        int64_t consumed = c.consumed < 0 ? (int64_t)message.size() : c.consumed;
        Outcome out = ReadOne(message + kSentinel, kMaxBlockLength);
        ASSERT_EQ(out.result, ReadResult::Ok);
        EXPECT_EQ(out.code, kSvcServerInfo);
        EXPECT_EQ(out.payload.size(), (size_t)length);
        EXPECT_EQ(out.consumed, consumed);
        // A cut name puts a supplied byte into the payload, so that payload is no longer a copy of
        // the message and just its size is compared.
        if (c.consumed < 0) {
            EXPECT_EQ(out.payload, Bytes(message.begin() + 1, message.end()));
        }
        // The first model name follows the level name's terminator directly.
        if (!c.models.empty()) {
            // Six bytes of head, then the level name and its zero. This offset holds for protocol
            // 15, where no flags or FTE prefix come before the name.
            const char* first = (const char*)out.payload.data() + 6 + c.level.size() + 1;
            EXPECT_EQ(std::string(first).substr(0, 2046), c.models[0].substr(0, 2046));
        }
    }
}

TEST(ReadMessage, ServerInfoLargerThanAnyBlockFailsWithoutOverrun) {
    // Forty names of 2000 characters, each with its zero, are 80040 bytes. The names themselves
    // are below the text limit, so the failure has to come from their sum.
    std::vector<std::string> models(40, std::string(2000, 'm'));
    Bytes message = BuiltMessage([&](DemoBuilder& b) { b.ServerInfo("huge", models, {}); });
    // Guards the fixture: if the block limit were raised past this size, the message might fit and
    // the next check would no longer test an overrun.
    ASSERT_GT(message.size(), (size_t)kMaxBlockLength);
    EXPECT_EQ(ReadOne(message, kMaxBlockLength).result, ReadResult::BadBlock);
    // Cut inside the sound list, inside the model list, inside the header.
    Bytes small = BuiltMessage([](DemoBuilder& b) { b.ServerInfo("e1m1", {"m.bsp"}, {"s.wav"}); });
    // The small message is 26 bytes. A budget of 25 lacks the zero that ends the sounds; 18 ends
    // right after "m.bsp" and its zero, before the one that ends the models; 4 stops inside the
    // protocol number.
    for (int64_t budget : {(int64_t)small.size() - 1, (int64_t)small.size() - 8, (int64_t)4}) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(ReadOne(small, budget).result, ReadResult::BadBlock);
    }
}

// ---------------------------------------------------------------- protocols

// A little-endian 32-bit word.
Bytes Long(uint32_t value) {
    // The lowest byte comes first: Long(999), which is 0x3E7, gives E7 03 00 00.
    return {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
}

// A server-info message: protocol, the flags under 999, maxclients and game
// type, the level name, one model ("maps/MAP.bsp") and no sound.
Bytes ServerInfoMsg(uint32_t version, uint32_t flags = 0, const std::string& map = "e1m1") {
    Bytes b = Bytes{kSvcServerInfo} + Long(version);
    // Protocol 999 has a second word for its flags between the number and maxclients; for other
    // versions the flags argument is ignored.
    if (version == 999) b = b + Long(flags);
    // The byte 8 is maxclients and 0 the game type. Of the two zeros at the end, the first closes
    // the model list and the second is the empty sound list. With a four-letter map the message is
    // 29 bytes, or 33 under 999.
    b = b + Bytes{8, 0} + TextPayload("level") + TextPayload("maps/" + map + ".bsp") + Bytes{0} +
        Bytes{0};
    return b;
}

// A message's payload: its bytes behind the code byte.
Bytes PayloadOf(const Bytes& message) {
    return Bytes(message.begin() + 1, message.end());
}

// The protocol in force after reading every message of input from 15 on.
DemoProtocol ProtocolAfter(const Bytes& input, ReadResult* result) {
    std::vector<uint8_t> room(kMaxBlockLength);
    InStream stream;
    OpenInMemory(&stream, input.data(), input.size());
    // One protocol is handed to every read, so what it holds at the end is the sum of the
    // server-info and version messages before it.
    DemoProtocol protocol = kProtocol15;
    *result = ReadResult::Ok;
    // The loop stops at the first read that fails, so the returned protocol still shows what was
    // refused: version, flags and the refusal fields. If the input is used up first, result stays
    // Ok.
    while (*result == ReadResult::Ok && PeekByte(&stream) >= 0) {
        MessageFields m{};
        *result = ReadMessage(&stream, &protocol, room.data(), kMaxBlockLength, &m);
    }
    return protocol;
}

TEST(ReadMessage, CoordinateAndAngleWidthsFollowTheServerInfoFlags) {
    struct Width {
        uint32_t flags;
        int coord, angle;
    };
    // The coordinate and angle widths each flag set gives (the later flag of
    // a pair wins: float over 32-bit over 24-bit coordinates, float over
    // short angles).
    const Width widths[] = {{0x00, 2, 1}, {0x02, 2, 2}, {0x04, 2, 4}, {0x06, 2, 4}, {0x08, 3, 1},
                            {0x80, 4, 1}, {0x88, 4, 1}, {0x10, 4, 1}, {0x98, 4, 1}, {0x82, 4, 2},
                            {0x12, 4, 2}, {0x14, 4, 4}, {0xE2, 4, 2}, {0x20, 2, 1}, {0x40, 2, 1}};
    // Each flag set is tried in a level of its own, and the trace gives the flags in decimal.
    for (const Width& w : widths) {
        SCOPED_TRACE("flags " + std::to_string(w.flags));
        // C and A are the bytes of one coordinate and one angle. The lengths below are written in
        // them, so that one table serves each pair of widths.
        const int C = w.coord, A = w.angle;
        struct Case {
            const char* name;
            Bytes lead;  // code byte and the bytes deciding the size
            int length;
        };
        // With flags 0x12, C is 4 and A is 2: a spawnbaseline is 6 + 3 * (4 + 2) = 24 bytes and a
        // beam 1 + 2 + 6 * 4 = 27. In the entity rows the lead's flag bytes are part of the
        // length: 0x80 brings an extension byte, whose five low bits add a byte each, while the
        // bits of the second extension byte add nothing. Clientdata and fog hold no coordinates,
        // so their sizes do not depend on the flags.
        const Case cases[] = {
            {"setangle", {10}, 3 * A},
            {"particle", {18}, 3 * C + 5},
            {"damage", {19}, 2 + 3 * C},
            {"spawnstatic", {20}, 4 + 3 * (C + A)},
            {"spawnbaseline", {22}, 6 + 3 * (C + A)},
            {"spawnstaticsound", {29}, 3 * C + 3},
            {"spawnstaticsound2", {44}, 3 * C + 4},
            {"spawnbaseline2", {42, 1, 0, 0x0C}, 3 + 4 + 3 * (C + A) + 2},
            {"spawnstatic2", {43, 0x03}, 1 + 6 + 3 * (C + A)},
            {"temp entity spike", {23, 0}, 1 + 3 * C},
            {"temp entity beam", {23, 13}, 1 + 2 + 6 * C},
            {"temp entity explosion2", {23, 12}, 1 + 3 * C + 2},
            {"sound", {6, 0x00}, 1 + 2 + 1 + 3 * C},
            {"sound large", {6, 0x18}, 1 + 3 + 2 + 3 * C},
            {"entity origins", {0x8E}, 1 + 3 * C},
            {"entity angles", {0x91, 0x03}, 1 + 1 + 3 * A},
            {"entity extension fields", {0x81, 0x80, 0x1F}, 1 + 1 + 1 + 5},
            {"entity second extension", {0x81, 0x80, 0x80, 0xFF}, 1 + 1 + 1 + 1},
            {"clientdata", {15, 0, 0}, 14},
            {"fog", {41}, 6},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes message = c.lead;
            while ((int)message.size() < c.length + 1) message.push_back(0x11);
            ASSERT_EQ((int)message.size(), c.length + 1);  // the fixture itself
            // The server-info sets the widths for what follows, and the nop behind the message is
            // read correctly only if the message took exactly its length.
            Bytes input = ServerInfoMsg(999, w.flags) + message + Bytes{kSvcNop};
            auto read = ReadAll(input);
            ASSERT_EQ(read.size(), 3u);
            EXPECT_EQ(read[1], std::make_pair((int)c.lead[0], c.length));
            EXPECT_EQ(read[2], std::make_pair((int)kSvcNop, 0));
        }
    }
}

TEST(ReadMessage, ServerInfoSetsTheProtocolAndVersionChangesIt) {
    // Entity bit 0x8000: transparency (8 bytes here) under 15, a flag byte
    // (here with the alpha field) under 666 and 999.
    const Bytes transparent = {0x81, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The payload is 4 bytes: the extra flags with bit 0x80, the extension byte 0x01, entity
    // number 1 and the alpha value.
    const Bytes extended = {0x81, 0x80, 0x01, 1, 0x7F};
    // The same code 0x81 is read under 15, then 666, then 15 and 999 set by version messages. Its
    // length goes 10, 4, 10, 4, and reading with the wrong rule would put the rest of the sequence
    // out of step.
    auto read = ReadAll(transparent + ServerInfoMsg(666) + extended + Bytes{4} + Long(15) +
                        transparent + Bytes{4} + Long(999) + extended);
    const std::vector<std::pair<int, int>> expected = {
        {0x81, 10}, {11, (int)ServerInfoMsg(666).size() - 1}, {0x81, 4}, {4, 4}, {0x81, 10}, {4, 4},
        {0x81, 4}};
    EXPECT_EQ(read, expected);

    // A version message keeps the flags of the server-info before it, and
    // with them the widths (the engine sizes coordinates and angles by the
    // flags, not by the number): 4-byte coordinates and 2-byte angles here.
    ReadResult result;
    // Flags 0x12 are 0x10 for float coordinates and 0x02 for short angles. The version message
    // changes the number and nothing else.
    DemoProtocol p = ProtocolAfter(ServerInfoMsg(999, 0x12) + Bytes{4} + Long(666), &result);
    EXPECT_EQ(result, ReadResult::Ok);
    EXPECT_EQ(p.version, 666);
    EXPECT_EQ(p.coordBytes, 4);
    EXPECT_EQ(p.angleBytes, 2);
    const Bytes origin = {0x82, 1, 1, 2, 3, 4};  // entity 1, origin x
    // Number 15 is in force here with the widths of 0x12: the entity has 1 + 4 = 5 payload bytes
    // and the setangle 3 * 2 = 6. Under plain 15 they would be 3 and 3.
    EXPECT_EQ(ReadAll(ServerInfoMsg(999, 0x12) + Bytes{4} + Long(15) + origin +
                      Bytes{10, 1, 2, 3, 4, 5, 6}),
              (std::vector<std::pair<int, int>>{
                  {11, (int)ServerInfoMsg(999, 0x12).size() - 1}, {4, 4}, {0x82, 5}, {10, 6}}));
    // Going through 666 does not lose the flags; back at 999 the 0x12 of the server-info is still
    // there.
    p = ProtocolAfter(ServerInfoMsg(999, 0x12) + Bytes{4} + Long(666) + Bytes{4} + Long(999),
                      &result);
    EXPECT_EQ(p.version, 999);
    EXPECT_EQ(p.flags, 0x12u);
    EXPECT_EQ(p.coordBytes, 4);
    EXPECT_EQ(p.angleBytes, 2);
    // A later server-info sets flags anew; 15 and 666 have none.
    p = ProtocolAfter(ServerInfoMsg(999, 0x12) + ServerInfoMsg(15), &result);
    EXPECT_EQ(p.version, 15);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.coordBytes, 2);
}

TEST(ReadMessage, UnsupportedProtocolsAreRefusedByName) {
    struct Case {
        const char* name;
        Bytes input;
        int32_t version;
        uint32_t flags;
        bool fte;
    };
    // The expected fields are those of the refused message. The FTE2 row shows that the prefix is
    // noted before the protocol number is refused, and the last row that an accepted 666 does not
    // allow a later version message to bring in a number the reader cannot size. In the flags row,
    // 999 itself is supported and the refusal is due to bit 0x80000000.
    const Case cases[] = {
        {"DarkPlaces server-info", ServerInfoMsg(3504), 3504, 0, false},
        {"zero", ServerInfoMsg(0), 0, 0, false},
        {"more flags", ServerInfoMsg(999, 0x80000082u), 999, 0x80000082u, false},
        {"FTE2 prefix before 3504",
         Bytes{kSvcServerInfo} + Long(0x32455446) + Long(0x08) + PayloadOf(ServerInfoMsg(3504)),
         3504, 0, true},
        {"version message", ServerInfoMsg(666) + Bytes{4} + Long(3504), 3504, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult result;
        DemoProtocol p = ProtocolAfter(c.input, &result);
        EXPECT_EQ(result, ReadResult::UnsupportedProtocol);
        EXPECT_EQ(p.version, c.version);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.fte, c.fte);
    }
}

TEST(ReadMessage, RmqServerInfoHasItsFlagsBeforeTheLevelName) {
    Bytes message = ServerInfoMsg(999, 0x82, "e1m2");
    Outcome out = ReadOne(message + kSentinel, kMaxBlockLength);
    ASSERT_EQ(out.result, ReadResult::Ok);
    EXPECT_EQ(out.payload, Bytes(message.begin() + 1, message.end()));
    // The name starts at 10: protocol number 4, flags 4, maxclients 1 and game type 1.
    EXPECT_EQ(std::string((const char*)out.payload.data() + 10), "level");
}

// ---------------------------------------------------------------- FTE

constexpr uint32_t kFte2 = 0x32455446;  // "FTE2"
// The markers are the four letters as they stand in the stream, read as a little-endian word, so
// the last letter is the highest byte.
constexpr uint32_t kFtex = 0x58455446;  // "FTEX"
// Bits of the flag word that follows the FTE2 marker; the three together are 0x2A.
constexpr uint32_t kVoice = 0x02, kDeltas = 0x08, kPredInfo = 0x20;

// A server-info with FTE's prefix: "FTE2" and its flags, the protocol (and
// 999 flags), under prediction info the game folder, then as ServerInfoMsg.
Bytes FteServerInfoMsg(uint32_t extensions, uint32_t version, uint32_t flags = 0,
                       const std::string& map = "e1m1", const std::string& gameFolder = "id1") {
    Bytes plain = ServerInfoMsg(version, flags, map);
    // The split point behind the protocol: 1 code byte and 4 bytes of number, with 4 more for the
    // flags of 999. The prefix goes in before the number, and the game folder goes in at this
    // point, ahead of maxclients.
    size_t head = version == 999 ? 9 : 5;
    Bytes b = Bytes{kSvcServerInfo} + Long(kFte2) + Long(extensions) +
              Bytes(plain.begin() + 1, plain.begin() + (long)head);
    if (extensions & kPredInfo) b = b + TextPayload(gameFolder);
    return b + Bytes(plain.begin() + (long)head, plain.end());
}

// count filler bytes.
Bytes Fill(size_t count) {
    return Bytes(count, 0x11);
}

// Every FTE message sized under the extensions and widths it is read by:
// each delta bit and field width, entity numbers with their extra byte,
// removals and "reset all", prediction info, and each code the extensions add.
TEST(ReadMessage, FteMessagesHaveTheSizesOfTheirExtensionsAndWidths) {
    struct Case {
        const char* name;
        uint32_t extensions;
        uint32_t version, flags;
        // In a delta, bit 0x80 of a flag byte says that another flag byte follows, and the fields
        // come after the last one. The 16-bit frame is 81 02 and 2 bytes, 4 in all. The bone data
        // row has 3 flag bytes, 1 byte of bone flags, a count of 2, then 2 * 14 = 28 bytes and 3
        // more: 36. A tag or trail entity number whose high byte has 0x80 set takes a third byte.
        Bytes message;  // code byte and payload
        // The long entities row is 23 bytes. After 6 bytes of head, 00 80 is the "reset all", 05
        // 00 01 09 is entity 5 with a new frame, 01 80 removes entity 1, 01 40 02 00 is a number
        // with its extra byte and an empty delta, 00 C0 00 is a removal with the extra byte, and
        // 00 00 ends the list.
        int size;       // payload bytes; -3 when the message is malformed
    };
    // rd has entity deltas alone; all adds prediction info and voice chat. Prediction info also
    // puts 2 bytes of input ack into the time message and the head of code 86, which therefore are
    // 6 bytes instead of 4.
    const uint32_t rd = kDeltas, all = kDeltas | kPredInfo | kVoice;
    // The voice count is a signed 16-bit number: 3 gives 3 + 2 + 3 = 8 bytes, and FF FF, which is
    // -1, adds no data and leaves 5. In the last rows the level has FTE's prefix but not the
    // extension that the code belongs to, so the message has no size and the read must fail.
    const Case cases[] = {
        // Deltas, in code 21 (4-byte coordinates, 2-byte angles under 999/0x12).
        {"frame", rd, 15, 0, Bytes{21, 0x01} + Fill(1), 2},
        {"16-bit frame", rd, 15, 0, Bytes{21, 0x81, 0x02} + Fill(2), 4},
        {"origin xy 15", rd, 15, 0, Bytes{21, 0x02} + Fill(4), 5},
        {"origin xy 999", rd, 999, 0x12, Bytes{21, 0x02} + Fill(8), 9},
        {"origin z 24-bit", rd, 999, 0x08, Bytes{21, 0x04} + Fill(3), 4},
        {"angles xz 999", rd, 999, 0x12, Bytes{21, 0x08} + Fill(4), 5},
        {"angle y 15", rd, 15, 0, Bytes{21, 0x10} + Fill(1), 2},
        {"effects byte", rd, 15, 0, Bytes{21, 0x20} + Fill(1), 2},
        {"effects2 short", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x80, 0x20} + Fill(2), 6},
        {"effects long", rd, 15, 0, Bytes{21, 0xA0, 0x80, 0x80, 0x20} + Fill(4), 8},
        {"prediction fields", all, 999, 0x12, Bytes{21, 0x40, 0x7F} + Fill(14), 16},
        {"predicted view angles", all, 999, 0x12, Bytes{21, 0x58} + Fill(6) + Bytes{0x80} + Fill(6),
         14},
        {"predicted angles 16-bit without prediction info", rd, 999, 0x12,
         Bytes{21, 0x58} + Fill(6) + Bytes{0x80, 0x85} + Fill(1), 10},
        {"predicted float angles, short weapon frame", rd, 999, 0x14,
         Bytes{21, 0x58} + Fill(12) + Bytes{0x80, 0x05}, 15},
        {"16-bit model", rd, 15, 0, Bytes{21, 0x80, 0x06} + Fill(2), 4},
        {"skin", rd, 15, 0, Bytes{21, 0x80, 0x08} + Fill(1), 3},
        {"colormap", rd, 15, 0, Bytes{21, 0x80, 0x10} + Fill(1), 3},
        {"solid", rd, 15, 0, Bytes{21, 0x80, 0x20} + Fill(2), 4},
        {"flags", rd, 15, 0, Bytes{21, 0x80, 0x40} + Fill(1), 3},
        {"reset carries nothing", rd, 15, 0, Bytes{21, 0x80, 0x01}, 2},
        {"alpha and scale", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x03} + Fill(2), 5},
        {"bone data", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x04, 0xC0, 2} + Fill(28 + 3), 36},
        {"draw flags with light", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x08, 0x07} + Fill(1), 5},
        {"draw flags", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x08, 0x03}, 4},
        {"tag, long entity", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x10, 1, 0x80, 2, 3}, 7},
        {"tag", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x10, 1, 0x00, 3}, 6},
        {"light", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x20} + Fill(10), 13},
        {"trail and emit", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x40, 1, 0x80, 2, 0}, 7},
        {"trail", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x40, 1, 0x00}, 5},
        {"colormod", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x80, 0x01} + Fill(3), 7},
        {"glow", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x80, 0x02} + Fill(5), 9},
        {"fatness", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x80, 0x04} + Fill(1), 5},
        {"16-bit model2", rd, 15, 0, Bytes{21, 0x80, 0x82, 0x80, 0x08} + Fill(2), 6},
        {"gravity direction", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x80, 0x10} + Fill(2), 6},
        {"bit 30", rd, 15, 0, Bytes{21, 0x80, 0x80, 0x80, 0x40} + Fill(2), 6},
        // Entity updates: removals, "reset all", numbers with the extra byte.
        {"entities with prediction info", all, 999, 0x12,
         Bytes{86} + Fill(6) +
             Bytes{0x00, 0x80, 5, 0x00, 0x01, 9, 0x01, 0x80, 0x01, 0x40, 0x02, 0x00, 0x00, 0xC0,
                   0x00, 0x00, 0x00},
         23},
        {"entities", rd, 15, 0, Bytes{86} + Fill(4) + Bytes{0x00, 0x00}, 6},
        {"entity number 0 with its extra byte ends", rd, 15, 0,
         Bytes{86} + Fill(4) + Bytes{0x00, 0x40, 0x00}, 7},
        {"entities without their end", rd, 15, 0, Bytes{86} + Fill(4) + Bytes{0x00, 0x80}, -3},
        // The other codes.
        {"time with input ack", all, 999, 0x12, Bytes{7} + Fill(6), 6},
        {"time", rd, 999, 0x12, Bytes{7} + Fill(4), 4},
        {"sound, more flags and velocity", rd, 999, 0x12,
         Bytes{6, 0x05, 0x01} + Fill(1 + 6 + 2 + 1 + 12), 24},
        {"sound, pitch and time offset", rd, 999, 0x12, Bytes{6, 0xE0} + Fill(5 + 3 + 12), 21},
        {"sound, more flags without deltas", kPredInfo, 999, 0x12,
         Bytes{6, 0xE4, 0x01} + Fill(3 + 12), 17},
        {"stat byte", rd, 15, 0, Bytes{51, 1, 2}, 2},
        {"precache", rd, 15, 0, Bytes{54, 1, 0x40} + TextPayload("name"), 7},
        {"trail particles", rd, 999, 0x12, Bytes{60} + Fill(4 + 24), 28},
        {"point particles", rd, 15, 0, Bytes{61} + Fill(4 + 12), 16},
        {"one point particle", rd, 999, 0x12, Bytes{62} + Fill(2 + 12), 14},
        {"baseline, long entity", rd, 15, 0, Bytes{66, 1, 0x80, 2, 0x00}, 4},
        {"baseline", rd, 15, 0, Bytes{66, 1, 0x00, 0x01, 7}, 4},
        {"stat string", rd, 15, 0, Bytes{78, 1} + TextPayload("ab"), 4},
        {"stat float", rd, 15, 0, Bytes{79} + Fill(5), 5},
        {"voice", all, 15, 0, Bytes{84, 1, 2, 3, 3, 0} + Fill(3), 8},
        {"voice, negative count", all, 15, 0, Bytes{84, 1, 2, 3, 0xFF, 0xFF}, 5},
        {"angle delta", rd, 999, 0x12, Bytes{85} + Fill(6), 6},
        {"angle delta, float angles", rd, 999, 0x14, Bytes{85} + Fill(12), 12},
        {"beam, long entity", rd, 999, 0x12, Bytes{23, 5, 1, 0x80, 2} + Fill(24), 28},
        {"beam", rd, 999, 0x12, Bytes{23, 13, 1, 0x00} + Fill(24), 27},
        {"particle rain", rd, 15, 0, Bytes{23, 55} + Fill(18 + 3), 22},
        {"particle snow", rd, 999, 0x12, Bytes{23, 56} + Fill(36 + 3), 40},
        // Codes that need an extension the level lacks.
        {"static delta without deltas", kPredInfo, 15, 0, Bytes{21, 0x01} + Fill(1), -3},
        {"entities without deltas", kPredInfo, 15, 0, Bytes{86} + Fill(4) + Bytes{0, 0}, -3},
        {"voice without voice chat", rd, 15, 0, Bytes{84, 1, 2, 3, 0, 0}, -3},
        {"precache without FTE2 flags", 0, 15, 0, Bytes{54, 1, 0} + TextPayload("a"), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes info = FteServerInfoMsg(c.extensions, c.version, c.flags);
        // The nop at the end is the third message if the one before it was sized correctly. A
        // message that is too short for its contents runs into it instead.
        auto read = ReadAll(info + c.message + Bytes{1});
        ASSERT_GE(read.size(), 2u);
        EXPECT_EQ(read[0], std::make_pair((int)kSvcServerInfo, (int)info.size() - 1));
        if (c.size < 0) {
            EXPECT_EQ(read.back().first, -3);
        } else {
            // Server-info, the message and the nop. A count other than 3 means the reader lost its
            // place, and the next line would index a wrong entry.
            ASSERT_EQ(read.size(), 3u);
            EXPECT_EQ(read[1], std::make_pair((int)c.message[0], c.size));
            // Checks the table itself: the stated size must match the bytes written in the row.
            EXPECT_EQ((size_t)c.size + 1, c.message.size());
        }
    }
}

// Levels without FTE's prefix keep their rules: the FTE codes are undefined,
// code 21 is svc_spawnbinary, a sound's bit 0x04 announces nothing, and each
// server-info sets the extensions anew.
TEST(ReadMessage, FteRulesHoldOnlyInLevelsWithThePrefix) {
    const Bytes plain = ServerInfoMsg(999, 0x12);
    // With these flags the level has wide coordinates but no prefix, so FTE's codes and its
    // temp-entity types above 13 have no size.
    for (const Bytes& message : {Bytes{86} + Fill(4) + Bytes{0, 0}, Bytes{51, 1, 2},
                                 Bytes{85} + Fill(6), Bytes{23, 55} + Fill(39)}) {
        SCOPED_TRACE((int)message[0]);
        EXPECT_EQ(ReadAll(plain + message).back().first, -3);
    }
    // The byte behind code 21 is read as a nop. In a level with deltas the same two bytes would
    // begin a static entity.
    EXPECT_EQ(ReadAll(plain + Bytes{21, 1}),
              (std::vector<std::pair<int, int>>{{11, (int)plain.size() - 1}, {21, 0}, {1, 0}}));
    // The payload is 1 flag byte, 2 for entity and channel, 1 for the sound and 12 for the origin:
    // 16. With deltas, bit 0x04 would announce one more flag byte.
    EXPECT_EQ(ReadAll(plain + Bytes{6, 0x04} + Fill(3 + 12)).back(), std::make_pair(6, 16));
    // An FTE level, then a plain one: code 86 is undefined again.
    const Bytes fte = FteServerInfoMsg(kDeltas | kPredInfo, 999, 0x12);
    auto read = ReadAll(fte + Bytes{86} + Fill(6) + Bytes{0, 0} + plain + Bytes{86} + Fill(4) +
                        Bytes{0, 0});
    // Server-info, entities, server-info and the failure: the second code 86 must fail although
    // the first was read, which shows that the plain server-info cleared the extensions.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[1], std::make_pair(86, 8));
    EXPECT_EQ(read[3].first, -3);
    ReadResult result;
    DemoProtocol p = ProtocolAfter(fte + plain, &result);
    EXPECT_EQ(result, ReadResult::Ok);
    EXPECT_FALSE(p.fte);
    EXPECT_EQ(p.fteExtensions, 0u);
    // A version message keeps the level's extensions.
    p = ProtocolAfter(fte + Bytes{4} + Long(15), &result);
    // The extensions belong to the level and not to the version number, just as the flags and
    // widths do.
    EXPECT_TRUE(p.fte);
    EXPECT_EQ(p.fteExtensions, kDeltas | kPredInfo);
    EXPECT_EQ(p.coordBytes, 4);
}

// The server-info's head: the prefix's markers in any order, the 999 flags
// and under prediction info the game folder come before maxclients; the
// level name follows.
TEST(ReadMessage, FteServerInfoHeadComesBeforeTheLevelName) {
    struct Case {
        const char* name;
        Bytes message;
        // Where the level name begins in the payload, code byte not counted.
        int64_t nameOffset;
        uint32_t extensions;
        uint8_t coordBytes;
    };
    // In the first row, 8 bytes are the marker and its flags, 8 the protocol with the 999 flags, 4
    // the folder "id1" with its zero, and 2 maxclients and game type: 22. An empty folder still
    // takes its zero. With two markers the prefix is 16 bytes, and the expected extensions are the
    // FTE2 word alone, not the FTEX one.
    const Case cases[] = {
        {"FTE2 with prediction info, 999", FteServerInfoMsg(0x28, 999, 0x12, "e1m1", "id1"),
         8 + 8 + 4 + 2, 0x28, 4},
        {"FTE2, 666", FteServerInfoMsg(0x08, 666), 8 + 4 + 2, 0x08, 2},
        {"FTE2 with prediction info, empty game folder", FteServerInfoMsg(0x2B, 15, 0, "e1m1", ""),
         8 + 4 + 1 + 2, 0x2B, 2},
        {"FTEX then FTE2",
         Bytes{11} + Long(kFtex) + Long(0x40000000) + Long(kFte2) + Long(0x08) +
             PayloadOf(ServerInfoMsg(15)),
         16 + 4 + 2, 0x08, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = ReadOne(c.message + kSentinel, kMaxBlockLength);
        ASSERT_EQ(out.result, ReadResult::Ok);
        EXPECT_EQ(out.payload.size() + 1, c.message.size());
        // This has to stop the test if it fails, because the offset is used as an index into the
        // payload right below.
        ASSERT_EQ(ServerInfoNameOffset(out.payload.data(), (int64_t)out.payload.size()),
                  c.nameOffset);
        EXPECT_EQ(std::string((const char*)out.payload.data() + c.nameOffset), "level");
        ReadResult result;
        DemoProtocol p = ProtocolAfter(c.message, &result);
        EXPECT_TRUE(p.fte);
        EXPECT_EQ(p.fteExtensions, c.extensions);
        EXPECT_EQ(p.coordBytes, c.coordBytes);
        // Packing a protocol and unpacking it again must give back the fields that decide sizes; a
        // field lost on the way would make later messages come out at the wrong length.
        DemoProtocol unpacked = UnpackProtocol(PackProtocol(&p));
        EXPECT_EQ(unpacked.fte, p.fte);
        EXPECT_EQ(unpacked.fteExtensions, p.fteExtensions);
        EXPECT_EQ(unpacked.coordBytes, p.coordBytes);
        EXPECT_EQ(unpacked.angleBytes, p.angleBytes);
    }
}

// What cannot be sized is refused by name: the read fails with
// ReadResult::UnsupportedProtocol, the refusal, its bits and the offset of the
// message that holds it.
TEST(ReadMessage, FteContentThatCannotBeSizedIsRefusedByName) {
    struct Case {
        const char* name;
        Bytes input;
        FteRefusal refusal;
        // The bits that caused the refusal, without those that are accepted, or 0 where the
        // message code alone is the reason.
        uint32_t bits;
        // False for a server-info that is itself refused; the offset is then not checked.
        bool atMessage;  // the refused message follows the server-info
    };
    const Bytes info = FteServerInfoMsg(kDeltas, 15);
    // The reader accepts the FTE2 bits 0x2B, so of 0x6C the bits 0x44 remain. Of the FTEX word,
    // 0x40000000 is accepted and 0x01 remains. The delta with bit 31 has 0x80 in its fourth flag
    // byte, hence 0x80000000. The bone flags 0x41 are reported as a whole, and they sit inside the
    // entity list of a code 86 message.
    const Case cases[] = {
        {"FTE2 flags outside 0x2B", Bytes{11} + Long(kFte2) + Long(0x6C) + Long(15),
         kFteExtensionFlags, 0x44, false},
        {"FTEX flags other than CSQC", Bytes{11} + Long(kFtex) + Long(0x40000001) + Long(15),
         kFteExtensionFlags1, 0x01, false},
        {"CSQC data", info + Bytes{83, 1, 2, 3}, kFteCsqcData, 0, true},
        {"delta bit 31", info + Bytes{21, 0x80, 0x80, 0x80, 0x80}, kFteDeltaBit31, 0x80000000u,
         true},
        {"bone data with low bits", info + Bytes{86, 0, 0, 0, 0, 1, 0, 0x80, 0x80, 0x04, 0x41},
         kFteBoneData, 0x41, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult result;
        DemoProtocol p = ProtocolAfter(c.input, &result);
        EXPECT_EQ(result, ReadResult::UnsupportedProtocol);
        EXPECT_EQ(p.refusal, c.refusal);
        EXPECT_EQ(p.refusedBits, c.bits);
        if (c.atMessage) {
            // The offset counts from the start of the stream to the code byte of the refused
            // message. For bone data, that is the start of the whole entity update and not the
            // entity within it.
            EXPECT_EQ(p.refusedAt, (int64_t)info.size());
        }
    }
}

}  // namespace

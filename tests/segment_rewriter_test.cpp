// Tests of the segment rewriting: the lead no-op block, the removal of grenade
// notices, the chaining command in place of "reconnect\n", the closing
// disconnect block, and all of them together on demos converted with their
// levels kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

constexpr int kSvcTime = 7;
constexpr int kSvcCdTrack = 32;
const std::string kPhrase = "The recorded time was ";

MessageSpec Print(const std::string& text) {
    return {kSvcPrint, TextPayload(text)};
}
MessageSpec Center(const std::string& text) {
    return {kSvcCenterPrint, TextPayload(text)};
}
MessageSpec Stuff(const std::string& text) {
    return {kSvcStuffText, TextPayload(text)};
}
// The four bytes are the little-endian float 1.0 (0x3F800000). They don't end in a zero byte, so
// wherever this message is shown as text its last byte, 63, is cut off and three bytes remain.
MessageSpec Time() {
    return {kSvcTime, {0, 0, 128, 63}};
}
MessageSpec Nop() {
    return {kSvcNop, {}};
}
MessageSpec Disconnect() {
    return {kSvcDisconnect, {}};
}

// A server-info payload whose world model is maps/MAP.bsp.
MessageSpec ServerInfo(const std::string& map) {
    std::vector<uint8_t> bytes = {15, 0, 0, 0, 1, 0};
    // Each string goes in with a zero byte behind it, so the two empty ones add one zero byte
    // each. For "e1m1" the payload is 6 fixed bytes, 6 for "Level", 14 for "maps/e1m1.bsp" and 2
    // for the empty strings, 28 in all.
    for (std::string text :
         {std::string("Level"), "maps/" + map + ".bsp", std::string(), std::string()}) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    return {kSvcServerInfo, bytes};
}

// Appends a block holding the messages of a vector (AppendBlock takes a list).
DemoBlock* AppendMessages(DemoRecord* record, const std::vector<MessageSpec>& messages) {
    // The block starts without messages and is filled below. A LevelSegment can be passed as the
    // record too, because it converts to DemoRecord; messages then come from the segment's own
    // pool pointer.
    DemoBlock* block = AppendBlock(record, {});
    size_t payloadBytes = 0;
    // A first pass adds up the payload sizes, since the run and its payload bytes are requested in
    // a single call and the total must be known before copying starts.
    for (const MessageSpec& m : messages) payloadBytes += m.payload.size();
    uint8_t* payloads = nullptr;
    // The messages come back as one array, indexed below, and payloads points at the space for
    // their bytes. The links between the messages are not set here; the run has to arrive already
    // linked, as ExpectConsistent walks it by next and prev.
    DemoMessage* run = NewMessageRun(record->pool, messages.size(), payloadBytes, &payloads);
    for (size_t i = 0; i < messages.size(); i++) {
        run[i].code = (int16_t)messages[i].code;
        run[i].length = (uint16_t)messages[i].payload.size();
        // A message without payload copies nothing and keeps the payload pointer the run gave it.
        // For the others the pointer moves on by the size copied, so the payloads lie one behind
        // the other in message order.
        if (!messages[i].payload.empty()) {
            std::copy(messages[i].payload.begin(), messages[i].payload.end(), payloads);
            run[i].payload = payloads;
            payloads += messages[i].payload.size();
        }
        // The extra byte is the message's code. A "reconnect\n" stuff text counts 12: ten
        // characters, the zero byte and the code.
        block->length += run[i].length + 1;
    }
    // With an empty list there is no message to point at, so the block must hold null here
    // whatever the run call returned.
    block->firstMessage = messages.empty() ? nullptr : run;
    return block;
}

// A message as code and text (payload without its last zero byte).
struct Shown {
    int code;
    std::string text;
    // The defaulted comparison lets whole vectors of messages, and vectors of blocks, be compared
    // with a single EXPECT_EQ.
    bool operator==(const Shown&) const = default;
};
// GoogleTest finds this function through the type's namespace and uses it to print the messages of
// a failed comparison instead of raw bytes.
void PrintTo(const Shown& m, std::ostream* out) {
    *out << "{" << m.code << ", \"" << m.text << "\"}";
}

std::vector<Shown> Messages(const DemoBlock* block) {
    std::vector<Shown> shown;
    for (const MessageFields& m : MessageFieldsOf(block)) {
        std::string text;
        // The last byte is dropped without looking at it. An empty payload and a payload of one
        // zero byte therefore both show as "", and binary payloads lose their final byte. Tests
        // that must tell such cases apart also compare block lengths or block counts.
        if (m.length) text.assign((const char*)m.payload, (size_t)m.length - 1);
        shown.push_back({m.code, text});
    }
    return shown;
}

// The strings are copies, so a result taken before a rewriting step stays as it was and can be
// compared with the state afterwards.
std::vector<std::vector<Shown>> AllMessages(const DemoRecord* record) {
    std::vector<std::vector<Shown>> blocks;
    for (const DemoBlock* b = record->firstBlock; b; b = b->next) blocks.push_back(Messages(b));
    return blocks;
}

// Every block's length is the sum of its messages' lengths plus one each, and
// every back link matches.
void ExpectConsistent(const DemoRecord* record) {
    // Starting from null also checks that the first block has no predecessor; the same holds for
    // the first message of each block. A step that unlinks the head without clearing the new
    // head's back link fails here.
    const DemoBlock* prev = nullptr;
    for (const DemoBlock* b = record->firstBlock; b; prev = b, b = b->next) {
        uint32_t sum = 0;
        for (const MessageFields& m : MessageFieldsOf(b)) sum += (uint32_t)m.length + 1u;
        const DemoMessage* prevMessage = nullptr;
        for (const DemoMessage* m = b->firstMessage; m; prevMessage = m, m = m->next)
            EXPECT_EQ((const DemoMessage*)m->prev, prevMessage);
        EXPECT_EQ(b->length, sum);
        EXPECT_EQ(b->prev, prev);
    }
}

// One segment of the demo's pool, filled by hand.
struct OneSegment {
    DemoRecord* demo = CreateDemo();
    LevelSegment segment{};
    OneSegment() {
        segment.cdTrack = -1;
        segment.pool = demo->pool;
    }
    ~OneSegment() { DestroyDemo(demo); }
    DemoBlock* Add(const std::vector<MessageSpec>& messages) {
        return AppendMessages(&segment, messages);
    }
};

// The steps run over every block of a segment in turn, as the rewriting
// walks them.

// Drops the notices of every block; returns how many went.
int DropEveryNotice(LevelSegment* segment) {
    int dropped = 0;
    DemoBlock* block = segment->firstBlock;
    while (block) {
        // The successor is read before the call, because the call may take the block out of the
        // list; its next pointer must not be relied on afterwards.
        DemoBlock* next = block->next;
        bool removed = false;
        dropped += DropGrenadeNotices(segment, block, &removed);
        block = next;
    }
    return dropped;
}

// Chains the first block holding a reconnect; true when one did.
bool ChainFirstReconnect(LevelSegment* segment, const char* command) {
    // Blocks are tried in recording order and the walk ends at the first success, which is what
    // leaves reconnects in later blocks untouched. An empty segment makes no call and gives false.
    for (DemoBlock* block = segment->firstBlock; block; block = block->next)
        if (ChainNextDemo(segment, block, command)) return true;
    return false;
}

// The segment's last block; null when it has none.
DemoBlock* LastBlock(const LevelSegment* segment) {
    DemoBlock* last = segment->firstBlock;
    while (last && last->next) last = last->next;
    return last;
}

// ---------------------------------------------------------------- grenade notices

TEST(DropGrenadeNotices, RemovesCentrePrintsThatBeginWithAGrenadePrefix) {
    struct Case {
        MessageSpec message;
        bool removed;
    };
    // The two prefixes differ: "Grenade " needs its trailing blank, while "Ogre-Grenade" matches
    // with anything or nothing behind it. Both are case-sensitive, must stand at the very start
    // and count in centre prints alone.
    const std::vector<Case> cases = {
        {Center("Grenade launcher armed\n"), true},
        {Center("Grenade "), true},
        {Center("Ogre-Grenade incoming!\n"), true},
        {Center("Ogre-Grenade"), true},
        {Center("Ogre-Grenades"), true},
        {Center("Grenade"), false},  // the word without its blank
        {Center("Grenadex"), false},
        {Center("grenade launcher"), false},
        {Center("GRENADE "), false},
        {Center("Ogre-grenade"), false},
        {Center("Ogre-Grenad"), false},
        {Center(" Grenade "), false},
        {Center("You got the Grenade Launcher"), false},
        {{kSvcCenterPrint, {'G', 'r', 'e', 'n'}}, false},  // payload shorter than the prefix
        {{kSvcCenterPrint, {}}, false},
        {Print("Grenade launcher armed\n"), false},  // only centre prints
        {Stuff("Grenade "), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message.payload));
        OneSegment s;
        // The message under test sits between two others, so a removal has to join its neighbours,
        // and the block cannot become empty.
        s.Add({Time(), c.message, Print("after")});
        int before = s.segment.firstBlock->length;
        // Set to true beforehand, so the check below proves that the call writes false itself
        // rather than leaving the flag alone.
        bool blockRemoved = true;
        EXPECT_EQ(DropGrenadeNotices(&s.segment, s.segment.firstBlock, &blockRemoved),
                  c.removed ? 1 : 0);
        EXPECT_FALSE(blockRemoved);
        ASSERT_EQ(BlockCount(&s.segment), 1);
        std::vector<int> expected = {kSvcTime, c.message.code, kSvcPrint};
        if (c.removed) expected = {kSvcTime, kSvcPrint};
        EXPECT_EQ(MessageCodes(s.segment.firstBlock), expected);
        // A removed message takes its payload and its code byte off the block's length. For
        // "Grenade " that is 8 characters, the zero byte and the code: 10 bytes less.
        EXPECT_EQ((int)s.segment.firstBlock->length,
                  before - (c.removed ? (int)c.message.payload.size() + 1 : 0));
        ExpectConsistent(&s.segment);
    }
}

TEST(DropGrenadeNotices, RemovesBlocksLeftEmptyAndJoinsTheirNeighbours) {
    OneSegment s;
    // Blocks of notices stand at the start, between the two surviving blocks and twice in a row at
    // the end, so unlinking is tried at the head, in the middle and at the tail. The counts are 2
    // + 1 + 1 + 1 + 2 = 7.
    s.Add({Center("Grenade a"), Center("Ogre-Grenade b")});
    DemoBlock* a = s.Add({Time(), Center("Grenade c"), Print("a")});
    s.Add({Center("Grenade d")});
    DemoBlock* b = s.Add({Time()});
    s.Add({Center("Grenade e")});
    s.Add({Center("Ogre-Grenade f"), Center("Grenade g")});
    EXPECT_EQ(DropEveryNotice(&s.segment), 7);
    EXPECT_EQ(s.segment.firstBlock, a);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(MessageCodes(a), (std::vector<int>{kSvcTime, kSvcPrint}));
    ExpectConsistent(&s.segment);

    // A segment of notices only is left without blocks.
    OneSegment all;
    all.Add({Center("Grenade a")});
    all.Add({Center("Grenade b")});
    // Starts false, the opposite of the expected result, so the call has to report the removed
    // block. The first block is then the one with "Grenade b", which the walk below drops as the
    // single notice left.
    bool blockRemoved = false;
    EXPECT_EQ(DropGrenadeNotices(&all.segment, all.segment.firstBlock, &blockRemoved), 1);
    EXPECT_TRUE(blockRemoved);
    EXPECT_EQ(DropEveryNotice(&all.segment), 1);
    EXPECT_EQ(all.segment.firstBlock, nullptr);
}

// ---------------------------------------------------------------- chaining

TEST(ChainNextDemo, ReplacesTheFirstExactReconnectOnly) {
    struct Case {
        const char* name;
        MessageSpec message;
        bool replaced;
    };
    // A match needs the whole payload to be the ten characters and one zero byte. Text that merely
    // starts with it, lacks the zero byte or carries bytes behind it must stay, as must the same
    // text in another kind of message.
    const std::vector<Case> cases = {
        {"reconnect", Stuff("reconnect\n"), true},
        {"without line feed", Stuff("reconnect"), false},
        {"more after the line feed", Stuff("reconnect\nwait\n"), false},
        {"capitals", Stuff("Reconnect\n"), false},
        {"blank in front", Stuff(" reconnect\n"), false},
        {"no zero byte",
         {kSvcStuffText, {'r', 'e', 'c', 'o', 'n', 'n', 'e', 'c', 't', '\n'}},
         false},
        {"bytes after the zero",
         {kSvcStuffText, {'r', 'e', 'c', 'o', 'n', 'n', 'e', 'c', 't', '\n', 0, 'x', 0}},
         false},
        {"a print", Print("reconnect\n"), false},
        {"a centre print", Center("reconnect\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSegment s;
        // A block without a reconnect comes first, so the search has to pass over it, and the
        // later comparison shows that it was left as it was.
        s.Add({Time()});
        DemoBlock* block = s.Add({Print("before"), c.message, Time()});
        uint32_t before = block->length;
        std::vector<std::vector<Shown>> unchanged = AllMessages(&s.segment);
        EXPECT_EQ(ChainFirstReconnect(&s.segment, "playdemo e1m2\n"), c.replaced);
        ExpectConsistent(&s.segment);
        if (!c.replaced) {
            EXPECT_EQ(AllMessages(&s.segment), unchanged);
            EXPECT_EQ(block->length, before);
            continue;
        }
        // "reconnect\n" (11 bytes) becomes "playdemo e1m2\n" (15 bytes).
        EXPECT_EQ(block->length, before + 4);
        // The neighbours on both sides must survive the replacement. The time's text is built with
        // an explicit length of 3, since a plain literal would end at its first zero byte.
        EXPECT_EQ(Messages(block), (std::vector<Shown>{
                                       {kSvcPrint, "before"},
                                       {kSvcStuffText, "playdemo e1m2\n"},
                                       {kSvcTime, std::string("\0\0\x80", 3)},
                                   }));
    }
}

TEST(ChainNextDemo, LeavesEveryLaterReconnectAlone) {
    OneSegment s;
    // Two reconnects in one block and a third in the next cover both ways of going too far: on
    // within the block, and on to the following block.
    DemoBlock* first = s.Add({Time(), Stuff("reconnect\n"), Stuff("reconnect\n")});
    DemoBlock* second = s.Add({Stuff("reconnect\n")});
    EXPECT_TRUE(ChainFirstReconnect(&s.segment, "disconnect\n"));
    EXPECT_EQ(Messages(first)[1].text, "disconnect\n");
    EXPECT_EQ(Messages(first)[2].text, "reconnect\n");
    EXPECT_EQ(Messages(second)[0].text, "reconnect\n");
    ExpectConsistent(&s.segment);

    OneSegment none;
    EXPECT_FALSE(ChainFirstReconnect(&none.segment, "disconnect\n"));
    EXPECT_EQ(none.segment.firstBlock, nullptr);
}

// ---------------------------------------------------------------- closing block

TEST(EndWithDisconnect, AppendsALoneDisconnectBlockUnlessOneEndsTheSegment) {
    struct Case {
        const char* name;
        std::vector<std::vector<MessageSpec>> blocks;
        bool appended;
    };
    const std::vector<Case> cases = {
        {"reconnect last", {{Time()}, {Stuff("reconnect\n")}}, true},
        {"lone disconnect last", {{Time()}, {Disconnect()}}, false},
        {"disconnect with company", {{Time()}, {Time(), Disconnect()}}, true},
        {"disconnect not last", {{Disconnect()}, {Time()}}, true},
        {"two disconnects in a block", {{Disconnect(), Disconnect()}}, true},
        {"disconnect with a payload", {{{kSvcDisconnect, {0}}}}, true},
        {"no blocks", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSegment s;
        for (const auto& block : c.blocks) s.Add(block);
        std::vector<std::vector<Shown>> before = AllMessages(&s.segment);
        EXPECT_EQ(EndWithDisconnect(&s.segment, LastBlock(&s.segment)), WriteDemoResult::Ok);
        ExpectConsistent(&s.segment);
        if (c.appended) before.push_back({{kSvcDisconnect, ""}});
        EXPECT_EQ(AllMessages(&s.segment), before);
        DemoBlock* last = s.segment.firstBlock;
        while (last->next) last = last->next;
        if (c.appended) {
            EXPECT_EQ(last->viewAngles[0] | last->viewAngles[1] | last->viewAngles[2], 0u);
        }
    }
}

// ---------------------------------------------------------------- all steps

// A hand-built demo converted with its levels kept, released at the end.
struct Finished {
    DemoRecord* demo = CreateDemo();
    KeptConversion conversion;
    const int& count = conversion.count;
    ~Finished() { DestroyDemo(demo); }
    // A level start as a real recording has it.
    DemoBlock* Level(const std::string& map) {
        return AppendMessages(
            demo, {Print("VERSION 1.09 SERVER"), ServerInfo(map), {kSvcCdTrack, {2, 2}}});
    }
    // Writes the record as a demo and converts it; the result of taking,
    // naming and rewriting its levels.
    SplitResult Run() {
        ConvertKeeping(demo, &conversion);
        EXPECT_EQ(conversion.result.read, ReadResult::Ok);
        return conversion.result.split;
    }
    const LevelSegment& operator[](int i) const { return conversion[i]; }
};

// The text of the first stuff text in a segment, "" when it has none.
std::string FirstStuffText(const LevelSegment& segment) {
    for (const auto& block : AllMessages(&segment))
        for (const Shown& m : block)
            if (m.code == kSvcStuffText) return m.text;
    return "";
}

TEST(FinishSegment, ChainsEveryLevelToTheNextAndDisconnectsAfterTheLast) {
    struct Case {
        std::vector<std::string> maps;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {{"e1m1"}, {"disconnect\n"}},
        {{"e1m1", "e1m2"}, {"playdemo e1m2\n", "disconnect\n"}},
        {{"e1m1", "e1m2", "e1m1"}, {"playdemo e1m2\n", "playdemo e1m11\n", "disconnect\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.maps));
        Finished f;
        for (size_t i = 0; i < c.maps.size(); i++) {
            f.Level(c.maps[i]);
            AppendMessages(f.demo, {Time(), Print("frame")});
            // As a real recording: reconnect between levels, disconnect at the end.
            AppendMessages(f.demo, {i + 1 < c.maps.size() ? Stuff("reconnect\n") : Disconnect()});
        }
        ASSERT_EQ(f.Run(), SplitResult::Ok);
        ASSERT_EQ(f.count, (int)c.maps.size());
        for (int i = 0; i < f.count; i++) {
            SCOPED_TRACE(i);
            std::vector<std::vector<Shown>> blocks = AllMessages(&f[i]);
            bool last = i + 1 == f.count;
            EXPECT_EQ(FirstStuffText(f[i]), last ? "" : c.commands[i]);
            // Lead no-op, the level's three blocks, and a closing disconnect
            // after the chaining command (the last level has its own).
            ASSERT_EQ(blocks.size(), last ? 4u : 5u);
            EXPECT_EQ(blocks[0], (std::vector<Shown>{{kSvcNop, ""}}));
            EXPECT_EQ(blocks[1][1].code, kSvcServerInfo);
            if (!last) {
                EXPECT_EQ(blocks[3], (std::vector<Shown>{{kSvcStuffText, c.commands[i]}}));
            }
            EXPECT_EQ(blocks.back(), (std::vector<Shown>{{kSvcDisconnect, ""}}));
            ExpectConsistent(&f[i]);
        }
    }
}

TEST(FinishSegment, ALevelEndingItsRecordingHandsOverInABlockOfItsOwn) {
    const std::vector<Shown> handOver = {{kSvcStuffText, "playdemo e2m1\n"}};
    const std::vector<Shown> disconnect = {{kSvcDisconnect, ""}};
    const std::vector<Shown> frame = {{kSvcTime, std::string("\x00\x00\x80", 3)}};
    struct Case {
        const char* name;
        std::vector<std::vector<MessageSpec>> blocks;  // after a no-op block
        std::vector<std::vector<Shown>> ending;        // the blocks after the no-op
    };
    const std::vector<Case> cases = {
        // The recording's stop makes way for the hand-over.
        {"stopped", {{Time()}, {Disconnect()}}, {frame, handOver, disconnect}},
        // A recording cut short gets both blocks.
        {"cut short", {{Time()}}, {frame, handOver, disconnect}},
        // A reconnect left in the level chains as in any level.
        {"reconnect",
         {{Time()}, {Stuff("reconnect\n")}, {Disconnect()}},
         {frame, handOver, disconnect}},
        {"no blocks", {}, {handOver, disconnect}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSegment s;
        s.Add({Nop()});
        for (const auto& block : c.blocks) s.Add(block);
        DemoBlock* lastRecorded = LastBlock(&s.segment);
        lastRecorded->viewAngles[1] = 77;
        ASSERT_EQ(FinishSegment(&s.segment, "e2m1", true), WriteDemoResult::Ok);
        ExpectConsistent(&s.segment);
        std::vector<std::vector<Shown>> blocks = AllMessages(&s.segment);
        std::vector<std::vector<Shown>> expected = {{{kSvcNop, ""}}};
        expected.insert(expected.end(), c.ending.begin(), c.ending.end());
        EXPECT_EQ(blocks, expected);
        // The hand-over keeps the view where the recording left it.
        if (std::string(c.name) == "cut short") {
            DemoBlock* added = LastBlock(&s.segment)->prev;
            EXPECT_EQ(added->viewAngles[1], 77u);
        }
    }
}

TEST(FinishSegment, ReplacesTheLastLevelsReconnectByDisconnect) {
    Finished f;
    f.Level("e1m1");
    AppendMessages(f.demo, {Stuff("reconnect\n")});
    ASSERT_EQ(f.Run(), SplitResult::Ok);
    ASSERT_EQ(f.count, 1);
    std::vector<std::vector<Shown>> blocks = AllMessages(&f[0]);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[2], (std::vector<Shown>{{kSvcStuffText, "disconnect\n"}}));
    EXPECT_EQ(blocks[3], (std::vector<Shown>{{kSvcDisconnect, ""}}));
}

TEST(FinishSegment, ChainsTheFirstReconnectOfALevelOnly) {
    // The last level keeps what follows its first reconnect, a second
    // reconnect included.
    Finished f;
    f.Level("e1m1");
    AppendMessages(f.demo, {Center("Grenade a")});
    AppendMessages(f.demo, {Stuff("reconnect\n")});
    AppendMessages(f.demo, {Time(), Stuff("reconnect\n")});
    ASSERT_EQ(f.Run(), SplitResult::Ok);
    ASSERT_EQ(f.count, 1);
    std::vector<std::vector<Shown>> blocks = AllMessages(&f[0]);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2], (std::vector<Shown>{{kSvcStuffText, "disconnect\n"}}));
    EXPECT_EQ(blocks[3][1], (Shown{kSvcStuffText, "reconnect\n"}));
    ExpectConsistent(&f[0]);

    // Before another level the blocks behind the first reconnect go (see
    // below); a second reconnect in the block handing over stays.
    Finished g;
    g.Level("e1m1");
    AppendMessages(g.demo, {Center("Grenade a")});
    AppendMessages(g.demo, {Stuff("reconnect\n"), Stuff("reconnect\n")});
    AppendMessages(g.demo, {Time(), Stuff("reconnect\n")});
    g.Level("e1m2");
    ASSERT_EQ(g.Run(), SplitResult::Ok);
    ASSERT_EQ(g.count, 2);
    blocks = AllMessages(&g[0]);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[2], (std::vector<Shown>{{kSvcStuffText, "playdemo e1m2\n"},
                                             {kSvcStuffText, "reconnect\n"}}));
    EXPECT_EQ(blocks[3], (std::vector<Shown>{{kSvcDisconnect, ""}}));
    ExpectConsistent(&g[0]);
}

TEST(FinishSegment, BlocksBetweenAHandOverAndTheNextLevelBelongToNoLevel) {
    // vkQuake's server stuffs "cmd pext" in a block of its own before the
    // server-info that turns its extensions on: at a recording's start, and
    // again behind a level's reconnect. Neither belongs to a level; the level
    // in front still ends with its hand-over and a lone disconnect.
    const std::vector<MessageSpec> pext = {Stuff("cmd pext\n")};
    struct Case {
        const char* name;
        std::vector<std::vector<MessageSpec>> between;  // blocks behind the reconnect
    };
    const Case cases[] = {
        {"nothing", {}},
        {"cmd pext", {pext}},
        {"cmd pext and more", {pext, {Time()}, {Print("late\n")}}},
        {"a disconnect", {{Disconnect()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Finished f;
        AppendMessages(f.demo, pext);
        f.Level("e1m1");
        AppendMessages(f.demo, {Time()});
        AppendMessages(f.demo, {Stuff("reconnect\n")});
        for (const std::vector<MessageSpec>& block : c.between) AppendMessages(f.demo, block);
        f.Level("e1m2");
        AppendMessages(f.demo, {Time()});
        ASSERT_EQ(f.Run(), SplitResult::Ok);
        ASSERT_EQ(f.count, 2);
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            std::vector<std::vector<Shown>> blocks = AllMessages(&f[i]);
            ASSERT_EQ(blocks.size(), i == 0 ? 5u : 4u);
            EXPECT_EQ(blocks[0], (std::vector<Shown>{{kSvcNop, ""}}));
            EXPECT_EQ(MessageCodes(f[i].firstBlock->next),
                      (std::vector<int>{kSvcPrint, kSvcServerInfo, kSvcCdTrack}));
            ASSERT_EQ(blocks[2].size(), 1u);
            EXPECT_EQ(blocks[2][0].code, kSvcTime);
            if (i == 0)
                EXPECT_EQ(blocks[3], (std::vector<Shown>{{kSvcStuffText, "playdemo e1m2\n"}}));
            EXPECT_EQ(blocks.back(), (std::vector<Shown>{{kSvcDisconnect, ""}}));
            ExpectConsistent(&f[i]);
        }
    }
}

TEST(FinishSegment, PutsANoOpBlockInFrontOnlyWhereNoNoOpLeads) {
    Finished f;
    f.Level("e1m1");
    AppendMessages(f.demo, {Nop(), ServerInfo("e1m2")});
    ASSERT_EQ(f.Run(), SplitResult::Ok);
    ASSERT_EQ(f.count, 2);

    DemoBlock* nop = f[0].firstBlock;
    EXPECT_EQ(nop->length, 1u);
    EXPECT_EQ(nop->prev, nullptr);
    EXPECT_EQ(nop->viewAngles[0] | nop->viewAngles[1] | nop->viewAngles[2], 0u);
    EXPECT_EQ(Messages(nop), (std::vector<Shown>{{kSvcNop, ""}}));
    // The level's own first block follows it.
    DemoBlock* first = nop->next;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->prev, nop);
    EXPECT_EQ(MessageCodes(first), (std::vector<int>{kSvcPrint, kSvcServerInfo, kSvcCdTrack}));

    // A level that begins with a no-op gets no second one.
    EXPECT_EQ(MessageCodes(f[1].firstBlock), (std::vector<int>{kSvcNop, kSvcServerInfo}));
}

TEST(FinishSegment, TakesTheTimeAfterTheGrenadeNoticesAreGone) {
    Finished f;
    f.Level("e1m1");
    AppendMessages(f.demo, {Center("Grenade launcher armed\n")});
    AppendMessages(f.demo, {Print(kPhrase), Center("Grenade away\n"), Print("1:23"), Print("\n")});
    AppendMessages(f.demo, {Stuff("reconnect\n")});
    f.Level("e1m2");
    AppendMessages(
        f.demo, {Print(kPhrase), Print("2"), Center("Ogre-Grenade!\n"), Print(":41"), Print("\n")});
    f.Level("e1m3");
    AppendMessages(f.demo, {Time()});
    ASSERT_EQ(f.Run(), SplitResult::Ok);
    ASSERT_EQ(f.count, 3);
    EXPECT_STREQ(f[0].timeText, "1:23");
    EXPECT_STREQ(f[1].timeText, "2:41");
    EXPECT_EQ(f[2].timeText, nullptr);
    for (int i = 0; i < 3; i++)
        for (const auto& block : AllMessages(&f[i]))
            for (const Shown& m : block) EXPECT_NE(m.code, kSvcCenterPrint);
}

TEST(FinishSegment, ChangesNothingWithoutLevels) {
    // No level at all: the demo fails, and nothing is kept or rewritten.
    Finished none;
    AppendMessages(none.demo, {Time(), Center("Grenade a"), Stuff("reconnect\n")});
    ConvertKeeping(none.demo, &none.conversion);
    EXPECT_EQ(none.conversion.result.read, ReadResult::NoLevel);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.conversion.kept, nullptr);

    // Levels that cannot all be named (1000 on one map): no level is left,
    // rewritten or not.
    Finished failed;
    AppendMessages(failed.demo, {Time(), Center("Grenade a"), Stuff("reconnect\n")});
    for (int i = 0; i < 1000; i++) failed.Level("e1m1");
    EXPECT_EQ(failed.Run(), SplitResult::NoUniqueName);
    EXPECT_EQ(failed.count, 0);
    EXPECT_EQ(failed.conversion.kept, nullptr);
}

TEST(FinishSegment, RewrittenLevelsWriteAndReadBackAsDemos) {
    KeptConversion f;
    ConvertKeeping(MakeOneGoDemo(SampleLevels()), &f);
    ASSERT_EQ(f.result.read, ReadResult::Ok);
    ASSERT_EQ(f.result.split, SplitResult::Ok);
    ASSERT_EQ(f.count, 5);
    const char* times[] = {"1:23", "2:41", nullptr, "1:05", "3:07"};
    for (int i = 0; i < f.count; i++) {
        SCOPED_TRACE(i);
        if (times[i])
            EXPECT_STREQ(f[i].timeText, times[i]);
        else
            EXPECT_EQ(f[i].timeText, nullptr);
        WriteDemoResult written{1};
        std::vector<uint8_t> bytes = WriteToMemory(&f[i], &written);
        ASSERT_EQ(written, WriteDemoResult::Ok);
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "-1\n");
        DemoRecord* again = nullptr;
        ASSERT_EQ(ReadDemoBytes(bytes.data(), bytes.size(), &again), ReadResult::Ok);
        EXPECT_EQ(AllMessages(again), AllMessages(&f[i]));
        DestroyDemo(again);
    }
}

}  // namespace

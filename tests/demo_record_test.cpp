// Tests of the demo record model: self-relative links, message runs, the
// list operations FreeBlocks, RemoveMessage and RemoveBlock, payload
// replacement and the segment table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Messages are the most numerous records; their size is part of the design.
static_assert(sizeof(DemoMessage) == 16, "a message must stay 16 bytes");

// A demo record that is destroyed with its pool when the test ends.
struct DemoDeleter {
    // unique_ptr skips its deleter for a null pointer, so a CreateDemo that failed never reaches
    // DestroyDemo.
    void operator()(DemoRecord* demo) const { DestroyDemo(demo); }
};
using DemoPtr = std::unique_ptr<DemoRecord, DemoDeleter>;

// EXPECT is used because the ASSERT macros return void and cannot stand in a function with a
// result. A failed creation is therefore recorded as a failure, and the null pointer is still
// handed to the test.
DemoPtr NewDemo() {
    DemoPtr demo(CreateDemo());
    EXPECT_NE(demo, nullptr);
    return demo;
}

// Payload bytes of a message (empty when it has none).
Bytes PayloadOf(const DemoMessage* m) {
    const uint8_t* p = m->payload;
    // The length decides, not the payload link: a message of length 0 gives no bytes even when its
    // payload is set, which is how the writer treats it too.
    return m->length ? Bytes(p, p + m->length) : Bytes();
}

// Payloads of a block's messages in list order.
std::vector<Bytes> Payloads(const DemoBlock* block) {
    std::vector<Bytes> payloads;
    for (const DemoMessage* m = block->firstMessage; m; m = m->next)
        payloads.push_back(PayloadOf(m));
    return payloads;
}

// The record's blocks in list order.
std::vector<DemoBlock*> Blocks(const DemoRecord* record) {
    // The pointers are a snapshot. Tests take one before an operation and compare it with a second
    // one afterwards, so it shows which blocks stayed and in which order.
    std::vector<DemoBlock*> blocks;
    for (DemoBlock* b = record->firstBlock; b; b = b->next) blocks.push_back(b);
    return blocks;
}

// Checks both links of every list and the length of every block.
void ExpectConsistent(const DemoRecord* record) {
    const DemoBlock* prevBlock = nullptr;
    // The comma expression saves the current block before b moves on, so prevBlock is the block
    // just left, and null for the first one. The message loop below works the same way.
    for (const DemoBlock* b = record->firstBlock; b; prevBlock = b, b = b->next) {
        EXPECT_EQ(b->prev, prevBlock);
        const DemoMessage* prevMessage = nullptr;
        uint32_t sum = 0;
        for (const DemoMessage* m = b->firstMessage; m; prevMessage = m, m = m->next) {
            // The cast turns the self-relative link into a plain address before the comparison.
            EXPECT_EQ((const DemoMessage*)m->prev, prevMessage);
            // Each message counts one byte for its code besides its payload, so a print of "hi"
            // with its final zero adds 1 + 3 = 4. A block without messages must have length 0.
            sum += m->length + 1u;
        }
        EXPECT_EQ(b->length, sum);
    }
}

// The 16 header bytes of a block as the writer puts them.
Bytes BlockHeader(uint32_t length) {
    Bytes b(16, 0);
    // The length goes out lowest byte first: 17 becomes 11 00 00 00 in hexadecimal. The other
    // twelve bytes stay zero, so the result only matches blocks whose view angles are all zero.
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(length >> (8 * i));
    return b;
}

// ---------------------------------------------------------------- links

TEST(Link, ReachesTargetsNearAndFarInBothDirections) {
    // Links must work at any distance a pool chunk allows, before and after.
    constexpr size_t kSpan = 3 << 20;
    std::vector<uint8_t> memory(kSpan);
    // Starting from the middle leaves 1.5 MiB on each side, enough for the cases 1 MiB away in
    // both directions.
    uint8_t* middle = memory.data() + kSpan / 2;
    // The link is built inside the buffer because its own address is part of what it stores. The
    // vector owns the memory, so nothing is deleted here.
    auto* link = new (middle) Link<uint8_t>();
    struct Case {
        const char* name;
        uint8_t* target;
    };
    // No target lies within the link's own bytes. The loop writes 0x5A to each target, and a
    // target inside the link would overwrite the distance being tested.
    const Case cases[] = {
        {"next byte", middle + sizeof(Link<uint8_t>)},
        {"just before", middle - 1},
        {"16 bytes on", middle + 16},
        {"1 MiB on", middle + (1 << 20)},
        {"1 MiB back", middle - (1 << 20)},
        {"start of span", memory.data()},
        {"last byte of span", memory.data() + kSpan - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *link = c.target;
        EXPECT_EQ((uint8_t*)*link, c.target);
        *c.target = 0x5A;
        EXPECT_EQ(*(uint8_t*)*link, 0x5A);
    }
    *link = nullptr;
    // Null has to come back as null and not as some address computed from the link's own place.
    EXPECT_EQ((uint8_t*)*link, nullptr);
}

TEST(Link, AssignedFromAnotherLinkKeepsTheTargetNotTheDistance) {
    // Two links at different places naming one message: copying one into the
    // other must retarget the distance, or the copy points elsewhere.
    auto demo = NewDemo();
    // Four messages without payload storage, so there is no storage address to receive and null is
    // passed for it.
    DemoMessage* run = NewMessageRun(demo->pool, 4, 0, nullptr);
    ASSERT_NE(run, nullptr);
    run[3].prev = run[0].next;  // run[0].next is run[1]
    EXPECT_EQ((DemoMessage*)run[3].prev, &run[1]);
    // The last message of a run has no next, so this copies an empty link. It must stay empty
    // although the two links lie at different places.
    run[0].prev = run[3].next;  // none
    EXPECT_EQ((DemoMessage*)run[0].prev, nullptr);
    run[2].next = &run[0];  // backwards
    // This follows one link backwards and one forwards: run[2] leads to run[0], whose next is
    // still run[1].
    EXPECT_EQ(run[2].next->next, &run[1]);
}

TEST(MessageRun, IsLinkedInOrderWithZeroFilledPayloadStorageAfterIt) {
    auto demo = NewDemo();
    uint8_t* payloads = nullptr;
    // The 40 is a number of bytes for the whole run, not for each message. The address of that
    // storage comes back through the last argument.
    DemoMessage* run = NewMessageRun(demo->pool, 3, 40, &payloads);
    ASSERT_NE(run, nullptr);
    // With 16 bytes per message the storage starts 48 bytes after the run, with no gap between
    // them.
    EXPECT_EQ(payloads, (uint8_t*)(run + 3));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ((DemoMessage*)run[i].prev, i > 0 ? &run[i - 1] : nullptr);
        EXPECT_EQ((DemoMessage*)run[i].next, i < 2 ? &run[i + 1] : nullptr);
        // A new run hands out storage but connects no message to it. Whoever fills the run sets
        // each payload link and length.
        EXPECT_EQ((uint8_t*)run[i].payload, nullptr);
        EXPECT_EQ(run[i].length, 0);
        EXPECT_EQ(run[i].code, 0);
    }
    for (int i = 0; i < 40; i++) EXPECT_EQ(payloads[i], 0) << i;
}

// ---------------------------------------------------------------- FreeBlocks

TEST(FreeBlocks, RecordWithoutBlocksIsLeftAsItWas) {
    auto demo = NewDemo();
    // The pool's reserved size is the measure for growth: if it is the same afterwards, the call
    // took no new memory for the pool.
    size_t reserved = PoolBytesReserved(demo->pool);
    FreeBlocks(demo.get());
    EXPECT_EQ(demo->firstBlock, nullptr);
    EXPECT_EQ(PoolBytesReserved(demo->pool), reserved);
}

TEST(FreeBlocks, SegmentKeepsItsTextsAndItsBlocksAreReused) {
    auto demo = NewDemo();
    LevelSegment segment{};
    segment.cdTrack = -1;
    segment.pool = demo->pool;
    // Each text is a separate copy even where the words are equal, because each one is released on
    // its own at the end of the test.
    segment.mapName = CopyText("e1m1");
    segment.demoName = CopyText("e1m1");
    segment.timeText = CopyText("1:23");
    AppendBlock(&segment, {{kSvcPrint, TextPayload("hi")}, {kSvcNop, {}}});
    DemoBlock* second = AppendBlock(&segment, {{kSvcNop, {}}, {kSvcDisconnect, {}}});
    // A message of length 0 whose payload reference is set anyway.
    second->firstMessage->payload = (uint8_t*)(DemoMessage*)segment.firstBlock->firstMessage;
    AppendBlock(&segment, {{kSvcStuffText, TextPayload("reconnect\n")}});
    // The blocks are collected before the call, since the list can no longer be followed
    // afterwards. A set is enough because the order in which they are reused is not part of the
    // test.
    std::set<DemoBlock*> released;
    for (DemoBlock* b : Blocks(&segment)) released.insert(b);

    FreeBlocks(&segment);
    EXPECT_STREQ(segment.mapName, "e1m1");
    EXPECT_STREQ(segment.demoName, "e1m1");
    EXPECT_STREQ(segment.timeText, "1:23");

    // The released blocks come back, zero-filled, before the pool grows.
    size_t reserved = PoolBytesReserved(demo->pool);
    // Three blocks were appended, so three requests must be met from them. Every block must come
    // back with its length and links cleared, or old messages would show up in a new list.
    for (size_t i = 0; i < released.size(); i++) {
        DemoBlock* block = NewBlock(demo->pool);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(released.count(block)) << i;
        EXPECT_EQ(block->length, 0u);
        EXPECT_EQ(block->firstMessage, nullptr);
        EXPECT_EQ(block->next, nullptr);
        EXPECT_EQ(block->prev, nullptr);
    }
    EXPECT_EQ(PoolBytesReserved(demo->pool), reserved);
    // FreeBlocks leaves the texts to the segment's owner, which here is the test.
    FreeText(segment.mapName);
    FreeText(segment.demoName);
    FreeText(segment.timeText);
}

// ---------------------------------------------------------------- RemoveMessage

TEST(RemoveMessage, UnlinksAnyMessageAndLowersTheBlockLength) {
    const std::vector<MessageSpec> specs = {
        {kSvcPrint, {'a', 'b', 0}},
        {kSvcStuffText, TextPayload("reconnect\n")},  // length 11
        {kSvcNop, {}},
    };
    struct Case {
        int index;
        uint32_t lengthAfter;  // 4 + 12 + 1 before
    };
    const Case cases[] = {{0, 17 - 4}, {1, 17 - 12}, {2, 17 - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Every case starts with its own record, because removing a message changes the list and
        // the block length.
        auto demo = NewDemo();
        DemoBlock* block = AppendBlock(demo.get(), {specs[0], specs[1], specs[2]});
        ASSERT_EQ(block->length, 17u);
        DemoMessage* victim = block->firstMessage;
        for (int i = 0; i < c.index; i++) victim = victim->next;

        RemoveMessage(block, victim);
        EXPECT_EQ(block->length, c.lengthAfter);
        // The expected codes and payloads are built from the specs without the removed index, so
        // they do not depend on the list under test.
        std::vector<int> codes;
        std::vector<Bytes> payloads;
        for (int i = 0; i < 3; i++) {
            if (i == c.index) continue;
            codes.push_back(specs[i].code);
            payloads.push_back(specs[i].payload);
        }
        EXPECT_EQ(MessageCodes(block), codes);
        EXPECT_EQ(Payloads(block), payloads);
        // When index 0 is removed, the second message becomes the first and must lose its link to
        // the removed one.
        EXPECT_EQ((DemoMessage*)block->firstMessage->prev, nullptr);
        ExpectConsistent(demo.get());

        // The block still writes as exactly its remaining messages.
        WriteDemoResult result{1};
        Bytes written = WriteToMemory(demo.get(), &result);
        EXPECT_EQ(result, WriteDemoResult::Ok);
        // A new record has CD track 0, which gives the line "0". For index 1 the whole output is 2
        // + 16 + 5 = 23 bytes: the line, the header, the print with its 3 bytes, and the no-op's
        // code.
        Bytes expected = {'0', '\n'};
        Bytes header = BlockHeader(c.lengthAfter);
        expected.insert(expected.end(), header.begin(), header.end());
        for (size_t i = 0; i < codes.size(); i++) {
            expected.push_back((uint8_t)codes[i]);
            expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
        }
        EXPECT_EQ(written, expected);
    }
}

TEST(RemoveMessage, OnlyMessageLeavesAnEmptyBlockInItsList) {
    auto demo = NewDemo();
    AppendBlock(demo.get(), {{kSvcNop, {}}});
    DemoBlock* block = AppendBlock(demo.get(), {{kSvcStuffText, TextPayload("reconnect\n")}});
    AppendBlock(demo.get(), {{kSvcDisconnect, {}}});
    // The block lies between two others, so the checks below also show that its neighbours still
    // link to it once it is empty. Taking it out of the list is a separate step, RemoveBlock.
    RemoveMessage(block, block->firstMessage);
    EXPECT_EQ(block->firstMessage, nullptr);
    EXPECT_EQ(block->length, 0u);
    EXPECT_EQ(BlockCount(demo.get()), 3);
    EXPECT_EQ(Blocks(demo.get())[1], block);
    ExpectConsistent(demo.get());
}

// ---------------------------------------------------------------- RemoveBlock

TEST(RemoveBlock, UnlinksAnyBlockOfTheList) {
    struct Case {
        const char* name;
        int blocks;
        int index;
    };
    const Case cases[] = {
        {"first of three", 3, 0},
        {"middle of three", 3, 1},
        {"last of three", 3, 2},
        {"only block", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto demo = NewDemo();
        // Each block carries its index as its first payload byte, so the blocks differ in content
        // as well as in address.
        for (int i = 0; i < c.blocks; i++)
            AppendBlock(demo.get(), {{kMsgSetView, {(uint8_t)i, 0}}});
        std::vector<DemoBlock*> before = Blocks(demo.get());
        DemoBlock* victim = before[c.index];

        RemoveBlock(demo.get(), victim);
        // Erasing the same index from the snapshot gives the expected list: the remaining blocks
        // at their old addresses and in their old order.
        before.erase(before.begin() + c.index);
        EXPECT_EQ(Blocks(demo.get()), before);
        ExpectConsistent(demo.get());
        if (before.empty()) {
            EXPECT_EQ(demo->firstBlock, nullptr);
        }
        // The released block is the next one the pool hands out.
        EXPECT_EQ(NewBlock(demo->pool), victim);
    }
}

TEST(RemoveBlock, WorksOnASegmentBorrowingTheDemosPool) {
    auto demo = NewDemo();
    LevelSegment segment{};
    segment.cdTrack = -1;
    segment.pool = demo->pool;
    AppendBlock(&segment, {{kSvcNop, {}}});
    DemoBlock* last = AppendBlock(&segment, {{kSvcDisconnect, {}}});
    // Removing the first block has to move the segment's firstBlock on and clear the prev of the
    // block that takes its place.
    RemoveBlock(&segment, segment.firstBlock);
    EXPECT_EQ(segment.firstBlock, last);
    EXPECT_EQ(last->prev, nullptr);
    WriteDemoResult result{1};
    // The track -1 is written with its sign, and the removed block leaves no bytes behind. The
    // header's length of 1 covers the one code that remains.
    Bytes expected = {'-', '1', '\n'};
    Bytes header = BlockHeader(1);
    expected.insert(expected.end(), header.begin(), header.end());
    expected.push_back(kSvcDisconnect);
    EXPECT_EQ(WriteToMemory(&segment, &result), expected);
    EXPECT_EQ(result, WriteDemoResult::Ok);
}

TEST(RemoveBlockDeathTest, NonFirstBlockWithoutPrevEndsTheProcess) {
    auto demo = NewDemo();
    AppendBlock(demo.get(), {{kSvcNop, {}}});
    DemoBlock* second = AppendBlock(demo.get(), {{kSvcNop, {}}});
    second->prev = nullptr;  // the lists are now inconsistent
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its error
    // output, so this process goes on and still destroys the record. The pattern is anchored at
    // both ends: nothing else may be printed.
    EXPECT_EXIT(RemoveBlock(demo.get(), second), ::testing::ExitedWithCode(255),
                "^Bwahahahahaaa\\.\\.\\.\n$");
}

TEST(RemoveBlockDeathTest, BlockFromAnotherListWithoutPrevEndsTheProcess) {
    auto demo = NewDemo();
    AppendBlock(demo.get(), {{kSvcNop, {}}});
    auto other = NewDemo();
    // The block is the first of its own list, so its prev is null, yet it is not the first block
    // of the record passed in. That is the same condition as in the test above, reached without
    // damaging a list.
    DemoBlock* stranger = AppendBlock(other.get(), {{kSvcNop, {}}});
    EXPECT_EXIT(RemoveBlock(demo.get(), stranger), ::testing::ExitedWithCode(255),
                "^Bwahahahahaaa\\.\\.\\.\n$");
}

// ---------------------------------------------------------------- ReplacePayload

TEST(ReplacePayload, GivesOneMessageNewBytesAndKeepsTheOthers) {
    const std::vector<MessageSpec> specs = {
        {kSvcPrint, TextPayload("abc")},
        {kSvcStuffText, TextPayload("reconnect\n")},
        {kMsgSetView, {7, 0}},
    };
    struct Case {
        const char* name;
        int index;
        Bytes bytes;
    };
    const Case cases[] = {
        {"first, longer", 0, TextPayload("a much longer text than before")},
        {"middle, chain command", 1, TextPayload("playdemo e1m2\n")},
        {"middle, shorter", 1, TextPayload("x")},
        {"last, same size", 2, {9, 9}},
        {"middle, emptied", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto demo = NewDemo();
        // The block in front makes sure the changed block is not the record's first one.
        AppendBlock(demo.get(), {{kSvcNop, {}}});
        DemoBlock* block = AppendBlock(demo.get(), {specs[0], specs[1], specs[2]});
        const uint32_t length = block->length;
        DemoMessage* target = block->firstMessage;
        for (int i = 0; i < c.index; i++) target = target->next;

        // The function returns the message that now stands in the list. From here on the test uses
        // that one and does not assume that target is still linked.
        DemoMessage* placed =
            ReplacePayload(demo.get(), block, target, c.bytes.data(), c.bytes.size());
        ASSERT_NE(placed, nullptr);
        EXPECT_EQ(placed->code, specs[c.index].code);
        EXPECT_EQ(PayloadOf(placed), c.bytes);
        if (c.bytes.empty()) {
            EXPECT_EQ((uint8_t*)placed->payload, nullptr);
        }
        EXPECT_EQ(block->length, length);  // the caller adjusts it

        std::vector<int> codes;
        std::vector<Bytes> payloads;
        // The place is found by walking the list again after the replacement, so it holds whether
        // the message was changed where it was or exchanged for another.
        DemoMessage* expectedPlace = block->firstMessage;
        for (int i = 0; i < 3; i++) {
            codes.push_back(specs[i].code);
            payloads.push_back(i == c.index ? c.bytes : specs[i].payload);
            if (i < c.index) expectedPlace = expectedPlace->next;
        }
        EXPECT_EQ(placed, expectedPlace);
        EXPECT_EQ(MessageCodes(block), codes);
        EXPECT_EQ(Payloads(block), payloads);

        // The three messages take 5 + 12 + 3 = 20 bytes. Replacing the 11 bytes in the middle by
        // the 2 of "x" gives 20 - 11 + 2 = 11. Without this step both the consistency check and
        // the writer would reject the block.
        block->length = length - (uint32_t)specs[c.index].payload.size() + (uint32_t)c.bytes.size();
        ExpectConsistent(demo.get());
        WriteDemoResult result{1};
        Bytes written = WriteToMemory(demo.get(), &result);
        EXPECT_EQ(result, WriteDemoResult::Ok);
        // The changed block is the last one written, so the final length bytes of the output are
        // exactly its messages, without its header.
        Bytes tail(written.end() - (long)block->length, written.end());
        Bytes expectedTail;
        for (int i = 0; i < 3; i++) {
            expectedTail.push_back((uint8_t)codes[i]);
            expectedTail.insert(expectedTail.end(), payloads[i].begin(), payloads[i].end());
        }
        EXPECT_EQ(tail, expectedTail);
    }
}

// ---------------------------------------------------------------- SegmentTable

TEST(SegmentTable, NewTableHasEveryFieldOfEveryEntryZero) {
    SegmentTable* table = CreateSegmentTable();
    // The loop below reads through the table, so the test has to stop here when there is none.
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < kSegmentTableSize; i++) {
        const LevelSegment& s = table->entries[i];
        if (s.cdTrack || s.firstBlock || s.progress || s.progressContext || s.pool || s.mapName ||
            s.demoName || s.timeText)
            ADD_FAILURE() << "entry " << i << " is not zero";
    }
    // Filled entries below the count own their texts.
    table->entries[0].mapName = CopyText("e1m1");
    table->entries[0].demoName = CopyText("e1m1");
    table->entries[1].mapName = CopyText("e1m2");
    table->entries[1].timeText = CopyText("0:42");
    // The count of 2 covers the two entries filled above. Each of them has a text left null, so
    // the call must cope with partly filled entries.
    DestroySegmentTable(table, 2);
}

}  // namespace

// Tests of the recorded-time extraction: which prints make up the announced
// time of a level, and what several or over-long announcements give.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Stands in the cases for a message that is not a print: ahead of the announcement it is passed
// over, and after it the gathering of the time stops there.
constexpr int kSvcTime = 7;
// The trailing blank belongs to the phrase: a print of "The recorded time was" without it is
// expected to count as no announcement.
const std::string kPhrase = "The recorded time was ";

MessageSpec Print(const std::string& text) {
    return {kSvcPrint, TextPayload(text)};
}
// Carries the same kind of text as Print under another code, so the cases can show that the code,
// and not just the text, decides what counts.
MessageSpec Center(const std::string& text) {
    return {kSvcCenterPrint, TextPayload(text)};
}
MessageSpec Time() {
    return {kSvcTime, {0, 0, 128, 63}};
}

using Block = std::vector<MessageSpec>;

// The time text found in a record made of these blocks; nullopt for none.
std::optional<std::string> TimeOf(const std::vector<Block>& blocks) {
    // Builds the record by hand instead of reading file bytes, so that a case can hold payloads a
    // file would not give, such as a text without its terminating zero.
    DemoRecord* demo = CreateDemo();
    for (const Block& block : blocks) {
        DemoBlock* b = AppendBlock(demo, {});
        // AppendBlock takes a fixed list; rebuild the block from the vector.
        size_t payloadBytes = 0;
        // The payload sizes are summed first because one allocation holds the payloads of the
        // whole block.
        for (const MessageSpec& m : block) payloadBytes += m.payload.size();
        uint8_t* payloads = nullptr;
        DemoMessage* run = NewMessageRun(demo->pool, block.size(), payloadBytes, &payloads);
        for (size_t i = 0; i < block.size(); i++) {
            run[i].code = (int16_t)block[i].code;
            run[i].length = (uint16_t)block[i].payload.size();
            // An empty payload copies nothing and leaves the cursor where it is; its message has
            // length 0.
            if (!block[i].payload.empty()) {
                std::copy(block[i].payload.begin(), block[i].payload.end(), payloads);
                run[i].payload = payloads;
                // Moving the cursor on packs the payloads back to back, so a search that ran past
                // one payload would pick up the text of the next.
                payloads += block[i].payload.size();
            }
            // A message takes its payload plus one byte for its code: Time(), with 4 payload
            // bytes, adds 5.
            b->length += run[i].length + 1;
        }
        b->firstMessage = block.empty() ? nullptr : run;
    }
    std::vector<uint8_t> before = WriteToMemory(demo);
    // One RecordedTime serves all blocks, declared outside the loop so that announcements in
    // different blocks add up to one text.
    RecordedTime time;
    for (const DemoBlock* b = demo->firstBlock; b; b = b->next) FindRecordedTime(b, &time);
    char* text = RecordedTimeText(&time);
    EXPECT_EQ(WriteToMemory(demo), before) << "the search changed the record";
    // Null text becomes nullopt, which keeps "no announcement" apart from an announcement with
    // nothing gathered, which gives "".
    std::optional<std::string> result;
    // The text is copied before FreeText releases it.
    if (text) result = std::string(text);
    FreeText(text);
    DestroyDemo(demo);
    return result;
}

TEST(FindRecordedTime, GathersThePrintsBetweenTheAnnouncementAndTheLineEnd) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::optional<std::string> time;
    };
    // An expected "" means the phrase was found but no following print of the same block added
    // text. Text after the phrase in its own print is not gathered, so kPhrase + "1:23\n" gives ""
    // and not "1:23".
    const std::vector<Case> cases = {
        {"one time print", {{Print(kPhrase), Print("1:23"), Print("\n")}}, "1:23"},
        {"time in three prints",
         {{Print(kPhrase), Print("1"), Print(":"), Print("05"), Print("\n")}},
         "1:05"},
        {"after other messages",
         {{Time(), Print("x"), Print(kPhrase), Print("2:41"), Print("\n")}},
         "2:41"},
        {"in a later block",
         {{Time()}, {Time(), Print("a")}, {Print(kPhrase), Print("3:07"), Print("\n")}},
         "3:07"},
        {"text in front of the phrase",
         {{Print("Well done. " + kPhrase), Print("0:59"), Print("\n")}},
         "0:59"},
        {"no line end: up to the block's end",
         {{Print(kPhrase), Print("1:2"), Print("3")}},
         "1:23"},
        {"a line feed with more text is no end",
         {{Print(kPhrase), Print("1:00"), Print("\nx"), Print("\n")}},
         "1:00\nx"},
        {"empty print appended as nothing",
         {{Print(kPhrase), Print(""), Print("4:00"), Print("\n")}},
         "4:00"},
        {"stops at another code",
         {{Print(kPhrase), Print("1:"), Time(), Print("23"), Print("\n")}},
         "1:"},
        {"a centre print also stops it", {{Print(kPhrase), Center("Grenade "), Print("1:23")}}, ""},
        {"announcement last in its block", {{Print(kPhrase)}, {Print("1:23"), Print("\n")}}, ""},
        {"line end right after", {{Print(kPhrase), Print("\n"), Print("1:23")}}, ""},
        {"phrase and time in one print", {{Print(kPhrase + "1:23\n")}}, ""},
        {"no announcement", {{Print("1:23"), Print("\n")}, {Time()}}, std::nullopt},
        {"no blocks", {}, std::nullopt},
        {"empty block", {{}}, std::nullopt},
        {"lower case is no announcement",
         {{Print("the recorded time was "), Print("1:23"), Print("\n")}},
         std::nullopt},
        {"without the trailing blank",
         {{Print("The recorded time was"), Print("1:23"), Print("\n")}},
         std::nullopt},
        {"phrase in another code", {{Center(kPhrase), Print("1:23"), Print("\n")}}, std::nullopt},
        // Several announcements: all times, in order, joined with ", ".
        {"two announcements",
         {{Print(kPhrase), Print("1:15"), Print("\n")},
          {Time()},
          {Print(kPhrase), Print("1:28"), Print("\n")}},
         "1:15, 1:28"},
        {"an empty one among them",
         {{Print(kPhrase)}, {Print(kPhrase), Print("0:30"), Print("\n")}},
         ", 0:30"},
        {"only the first of one block counts",
         {{Print(kPhrase), Print("1:15"), Print("\n"), Print(kPhrase), Print("9:99"), Print("\n")}},
         "1:15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TimeOf(c.blocks), c.time);
    }
}

TEST(FindRecordedTime, ReadsOnlyUpToThePayloadsEnd) {
    // A print payload without its terminating zero (never read from a file):
    // the text ends with the payload.
    std::vector<uint8_t> unterminated = {'1', ':', '2', '3'};
    // The "\n" payload directly follows these four bytes in memory, so reading beyond the
    // payload's end would not give plain "1:23".
    EXPECT_EQ(TimeOf({{Print(kPhrase), {kSvcPrint, unterminated}, Print("\n")}}), "1:23");
    // Bytes after a zero inside the payload are not part of the text.
    std::vector<uint8_t> twoTexts = {'1', ':', '2', '3', 0, 'x', 0};
    EXPECT_EQ(TimeOf({{Print(kPhrase), {kSvcPrint, twoTexts}, Print("\n")}}), "1:23");
    // A print with no payload at all.
    EXPECT_EQ(TimeOf({{Print(kPhrase), {kSvcPrint, {}}, Print("5"), Print("\n")}}), "5");
}

// The limit applies to the joined text of all announcements, not to each time on its own.
TEST(FindRecordedTime, CutsATimeTextLongerThan127Characters) {
    const std::string long200(200, '7');
    const std::string exact127(127, '8');
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::string time;
    };
    const std::vector<Case> cases = {
        {"one long print", {{Print(kPhrase), Print(long200), Print("\n")}}, long200.substr(0, 127)},
        {"127 characters whole", {{Print(kPhrase), Print(exact127), Print("\n")}}, exact127},
        {"128 from two prints",
         {{Print(kPhrase), Print(exact127), Print("9"), Print("\n")}},
         exact127},
        {"many announcements",
         std::vector<Block>(40, Block{Print(kPhrase), Print("12:34"), Print("\n")}),
         [] {
             // Starts at 5 characters and grows by 7 each round: 124 after 17 rounds, 131 after
             // 18, where the loop ends. The cut to 127 then falls inside a time, leaving ", 1" at
             // the end. Uncut, the 40 announcements would give 278 characters.
             std::string all = "12:34";
             while (all.size() < 127) all += ", 12:34";
             return all.substr(0, 127);
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected value is a plain string, so a nullopt result fails the comparison too.
        EXPECT_EQ(TimeOf(c.blocks), c.time);
    }
}

}  // namespace

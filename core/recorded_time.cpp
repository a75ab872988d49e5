// Recorded-time extraction: the time the game announced for a level, as a
// run of print messages "The recorded time was ", the time, "\n".

#include <cstring>
#include <string>

#include "demo_format.h"
#include "segment_rewriter.h"

// Longest time text kept; a longer one is cut.
constexpr size_t kMaxTimeText = 127;

static const char kAnnouncement[] = "The recorded time was ";

// Separates the times of several announcements in one segment.
static const char kTimeSeparator[] = ", ";

// The text of a print message: its payload up to the first zero byte.
static std::string_view MessageText(const DemoMessage* m) {
    if (m->length <= 0 || !m->payload) return {};
    const char* p = PayloadText(m);
    const void* zero = std::memchr(p, 0, (size_t)m->length);
    size_t n = zero ? (size_t)((const char*)zero - p) : (size_t)m->length;
    return std::string_view(p, n);
}

// True for a print whose text contains the announcement phrase.
static bool IsAnnouncement(const DemoMessage* m) {
    return m->code == kSvcPrint && MessageText(m).find(kAnnouncement) != std::string_view::npos;
}

// Appends the time prints that follow an announcement within its block.
static void GatherTime(const DemoMessage* announcement, std::string* time) {
    for (const DemoMessage* m = announcement->next; m; m = m->next) {
        if (m->code != kSvcPrint) break;
        std::string_view text = MessageText(m);
        if (text == "\n") break;
        time->append(text);
    }
}

// Adds the time announced in one block to time: the prints that follow the
// block's first announcement, joined to the times gathered before with
// ", " (a level finished more than once announces several times). Within a
// block only the first announcement counts.
void FindRecordedTime(const DemoBlock* block, RecordedTime* time) {
    for (const DemoMessage* m = block->firstMessage; m; m = m->next) {
        if (!IsAnnouncement(m)) continue;
        if (time->found) time->text += kTimeSeparator;
        time->found = true;
        GatherTime(m, &time->text);
        return;
    }
}

// The gathered time as a new text (CopyText), cut to its longest length;
// null when no announcement was met.
char* RecordedTimeText(const RecordedTime* time) {
    if (!time->found) return nullptr;
    return CopyText(time->text.substr(0, kMaxTimeText).c_str());
}

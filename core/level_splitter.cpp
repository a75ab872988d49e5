// Finding and naming levels: a block that carries a server-info message
// starts a level, whose map name comes from the server-info, and each level
// gets a demo name no level before it has.

#include "level_splitter.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "demo_format.h"
#include "payload_rules.h"

// Messages at the start of a block that are looked at for a server-info.
constexpr int kLevelStartWindow = 3;

// True when one of the block's first three messages is a server-info; the
// first such message is handed out.
static bool FindLevelStart(const DemoBlock* block, const DemoMessage** serverInfo) {
    const DemoMessage* m = block->firstMessage;
    for (int i = 0; m && i < kLevelStartWindow; i++, m = m->next) {
        if (m->code == kSvcServerInfo) {
            *serverInfo = m;
            return true;
        }
    }
    return false;
}

// Takes the map name from a server-info payload into out (size bytes).
// The first model is the world model "maps/NAME.bsp": its first five
// characters are skipped and the rest is cut at its first '.'.
static void MapNameFromServerInfo(const DemoMessage* m, char* out, size_t size) {
    out[0] = 0;
    const char* p = PayloadText(m);
    const char* end = p + m->length;
    int64_t header = ServerInfoNameOffset(m->payload, m->length);
    if (header < 0 || m->length < header) return;
    p += header;
    const char* levelEnd = (const char*)std::memchr(p, 0, (size_t)(end - p));
    if (!levelEnd) return;
    const char* model = levelEnd + 1;
    const char* modelEnd = (const char*)std::memchr(model, 0, (size_t)(end - model));
    if (!modelEnd) return;
    const char* name;
    if (modelEnd - model >= 5) {
        name = model + 5;
    } else {
        // Too short for a directory prefix: take what follows its last '/'.
        name = model;
        for (const char* q = model; q < modelEnd; q++)
            if (*q == '/') name = q + 1;
    }
    size_t n = (size_t)(modelEnd - name);
    const char* dot = (const char*)std::memchr(name, '.', n);
    if (dot) n = (size_t)(dot - name);
    if (n > size - 1) n = size - 1;
    std::memcpy(out, name, n);
    out[n] = 0;
}

// Turns a map name into the safe base of a demo name.
void SafeDemoName(const char* mapName, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = mapName; *p && n + 1 < size; p++) {
        char c = *p;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        out[n++] = keep ? c : '_';
    }
    out[n] = 0;
    if (n == 0) std::snprintf(out, size, "unnamed");
}

// Builds the k-th suffixed candidate: the base, cut so that base and suffix
// fit in kMaxDemoName characters, followed by k.
static std::string SuffixedName(const std::string& base, int k) {
    std::string digits = std::to_string(k);
    size_t keep = kMaxDemoName - digits.size();
    return base.substr(0, keep) + digits;
}

// A demo name with its ASCII letters in lower case: file systems that ignore
// case take two names that differ only in case for one file.
static std::string FoldedName(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return name;
}

// True for a folded name that Windows reserves for a device whatever the
// extension ("con.dem" opens the console), so no file can have it.
static bool IsReservedName(const std::string& folded) {
    static const char* const kDevices[] = {"con", "prn", "aux", "nul"};
    for (const char* device : kDevices)
        if (folded == device) return true;
    return folded.size() == 4 &&
           (folded.compare(0, 3, "com") == 0 || folded.compare(0, 3, "lpt") == 0) &&
           folded[3] >= '1' && folded[3] <= '9';
}

// True when a name cannot be given: an earlier one equals it in any case, or
// Windows reserves it.
static bool NameTaken(const TakenNames* taken, const std::string& name) {
    std::string folded = FoldedName(name);
    return taken->names.count(folded) || IsReservedName(folded);
}

// Gives a segment a demo name that no segment named before it has. 0, -2, -7.
SplitResult NameSegment(LevelSegment* segment, TakenNames* taken) {
    std::string safe(std::strlen(segment->mapName) + 8, '\0');
    SafeDemoName(segment->mapName, safe.data(), safe.size());
    safe.resize(std::strlen(safe.c_str()));
    std::string name = safe.substr(0, kMaxDemoName);
    if (NameTaken(taken, name)) {
        // Suffixes 1 to 998 only: the thousandth level of one map fails with
        // -2 (level_splitter_test: 1000 levels on one map). A marathon of one
        // map repeated does not try them all again for every level.
        int& first = taken->firstSuffixToTry.try_emplace(FoldedName(safe), 1).first->second;
        int k = first;
        for (; k <= 998; k++) {
            name = SuffixedName(safe, k);
            if (!NameTaken(taken, name)) break;
        }
        first = k;
        if (k > 998) return SplitResult::NoUniqueName;
    }
    segment->demoName = CopyText(name.c_str());
    if (!segment->demoName) return SplitResult::NoMemory;
    taken->names.insert(FoldedName(name));
    return SplitResult::Ok;
}

// Frees the texts of the first n entries and zeroes them again.
void EmptySegments(SegmentTable* segments, int n) {
    for (int s = 0; s < n; s++) {
        LevelSegment* segment = &segments->entries[s];
        FreeText(segment->mapName);
        FreeText(segment->demoName);
        FreeText(segment->timeText);
        FreeText(segment->player);
        *segment = LevelSegment{};
    }
}

// True when the block starts a level; its map name then goes into mapName
// (kDemoStringBuffer bytes).
bool FindLevelMapName(const DemoBlock* block, char* mapName) {
    const DemoMessage* serverInfo;
    if (!FindLevelStart(block, &serverInfo)) return false;
    MapNameFromServerInfo(serverInfo, mapName, kDemoStringBuffer);
    return true;
}

// True when the level-starting block's server-info starts with FTE's prefix.
bool LevelHasFteExtensions(const DemoBlock* block) {
    const DemoMessage* serverInfo;
    if (!FindLevelStart(block, &serverInfo) || serverInfo->length < 4 || !serverInfo->payload)
        return false;
    const char* text = PayloadText(serverInfo);
    return std::memcmp(text, "FTE2", 4) == 0 || std::memcmp(text, "FTEX", 4) == 0;
}

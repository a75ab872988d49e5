// Server messages: how many payload bytes follow each message code, and the
// reading of one message from a demo stream.
//
// A payload is interpreted only as far as needed to learn its size; its bytes
// are kept unchanged so the message can be written back byte for byte.

#include <cstring>

#include "conversion.h"

// Payload kinds of the message codes.
enum PayloadKind : uint8_t {
    kFixed,        // a fixed number of bytes
    kText,         // one zero-terminated text
    kByteAndText,  // one byte, then a text
    kSound,
    kClientData,
    kTempEntity,
    kServerInfo,
    kUndefined,
};

struct CodeRule {
    PayloadKind kind;
    uint8_t size;  // for kFixed
};

// Codes 0..34 of the protocol's server messages; 35..127 are undefined and
// 128..255 are entity updates.
static const CodeRule kCodeRules[35] = {
    {kFixed, 0},        // 0 svc_bad
    {kFixed, 0},        // 1 svc_nop
    {kFixed, 0},        // 2 svc_disconnect
    {kFixed, 5},        // 3 svc_updatestat
    {kFixed, 4},        // 4 svc_version
    {kFixed, 2},        // 5 svc_setview
    {kSound, 0},        // 6 svc_sound
    {kFixed, 4},        // 7 svc_time
    {kText, 0},         // 8 svc_print
    {kText, 0},         // 9 svc_stufftext
    {kFixed, 3},        // 10 svc_setangle
    {kServerInfo, 0},   // 11 svc_serverinfo
    {kByteAndText, 0},  // 12 svc_lightstyle
    {kByteAndText, 0},  // 13 svc_updatename
    {kFixed, 3},        // 14 svc_updatefrags
    {kClientData, 0},   // 15 svc_clientdata
    {kFixed, 2},        // 16 svc_stopsound
    {kFixed, 2},        // 17 svc_updatecolors
    {kFixed, 11},       // 18 svc_particle
    {kFixed, 8},        // 19 svc_damage
    {kFixed, 13},       // 20 svc_spawnstatic
    {kFixed, 0},        // 21 svc_spawnbinary
    {kFixed, 15},       // 22 svc_spawnbaseline
    {kTempEntity, 0},   // 23 svc_temp_entity
    {kFixed, 1},        // 24 svc_setpause
    {kFixed, 1},        // 25 svc_signonnum
    {kText, 0},         // 26 svc_centerprint
    {kFixed, 0},        // 27 svc_killedmonster
    {kFixed, 0},        // 28 svc_foundsecret
    {kFixed, 9},        // 29 svc_spawnstaticsound
    {kFixed, 0},        // 30 svc_intermission
    {kText, 0},         // 31 svc_finale
    {kFixed, 2},        // 32 svc_cdtrack
    {kFixed, 0},        // 33 svc_sellscreen
    {kText, 0},         // 34 svc_cutscene
};

// Payload lengths of the temp-entity types 0..13, type byte included.
static const uint8_t kTempEntityLength[14] = {7, 7, 7, 7, 7, 15, 15, 7, 7, 15, 7, 7, 9, 15};

// Payload length of a sound message from its flags byte.
static int SoundLength(int flags) { return 10 + ((flags & 0x01) ? 1 : 0) + ((flags & 0x02) ? 1 : 0); }

// Payload length of a client-data message from its 16 flag bits.
static constexpr int ClientDataLengthOf(int bits) {
    constexpr int kSizedBits[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020,
                                  0x0040, 0x0080, 0x1000, 0x2000, 0x4000};
    int length = 14;
    for (int bit : kSizedBits)
        if (bits & bit) length++;
    return length;
}

// Payload length of an entity update from its flags (extra flag byte included).
static constexpr int EntityUpdateLengthOf(int flags) {
    int length = (flags & 0x0001) ? 1 : 0;
    length += (flags & 0x4000) ? 2 : 1;
    constexpr int kByteFields[] = {0x0010, 0x0040, 0x0100, 0x0200,
                                   0x0400, 0x0800, 0x1000, 0x2000};
    for (int bit : kByteFields)
        if (flags & bit) length += 1;
    constexpr int kShortFields[] = {0x0002, 0x0004, 0x0008};
    for (int bit : kShortFields)
        if (flags & bit) length += 2;
    return length;
}

// Both lengths are sums over the flag bits, so they split into what the low
// byte and what the high byte of the flags add. The two halves are tabulated
// at compile time: an entity update is read for most messages of a demo.
struct FlagLengths {
    uint8_t low[256];
    uint8_t high[256];
};

// Tabulates a length function over the low and the high flag byte; the low
// table holds the constant part.
template <int (*LengthOf)(int)>
static constexpr FlagLengths TabulateFlags() {
    FlagLengths table{};
    for (int b = 0; b < 256; b++) {
        table.low[b] = (uint8_t)LengthOf(b);
        table.high[b] = (uint8_t)(LengthOf(b << 8) - LengthOf(0));
    }
    return table;
}

static constexpr FlagLengths kClientDataLengths = TabulateFlags<ClientDataLengthOf>();
static constexpr FlagLengths kEntityUpdateLengths = TabulateFlags<EntityUpdateLengthOf>();

// Payload length of a client-data message from its 16 flag bits.
static int ClientDataLength(int bits) {
    return kClientDataLengths.low[bits & 0xFF] + kClientDataLengths.high[(bits >> 8) & 0xFF];
}

// Payload length of an entity update from its flags (extra flag byte included).
static int EntityUpdateLength(int flags) {
    return kEntityUpdateLengths.low[flags & 0xFF] + kEntityUpdateLengths.high[(flags >> 8) & 0xFF];
}

// Reads one zero-terminated text into buffer; the bytes stored, terminator
// included, or 0 when the stream ends before the text does.
int ReadDemoString(char* buffer, InStream* stream) {
    int stored = 0;
    while (stored < (int)kDemoStringBuffer - 1) {
        int c = GetByte(stream);
        if (c < 0) return 0;
        buffer[stored++] = (char)c;
        if (c == 0) return stored;
    }
    // A text of 2047 characters or more is cut; the rest stays in the stream.
    buffer[stored++] = 0;
    return stored;
}

// Reads the rest of a payload whose length is known from its first
// knownCount bytes, which are already in room.
static int ReadSizedPayload(InStream* stream, int code, int length, uint8_t* room,
                            int knownCount, int64_t roomSize, MessageFields* message) {
    if (length > roomSize) return kReadBadBlock;
    if (!ReadBytes(stream, room + knownCount, (size_t)(length - knownCount))) return kReadBadBlock;
    message->code = (int16_t)code;
    message->length = length;
    message->payload = room;
    return kReadOk;
}

// Reads one text as ReadDemoString does, straight into room (roomSize bytes).
// Returns the bytes stored, terminator included; 0 when the stream ends
// before the text does; -1 when the text does not fit (it has been read all
// the same, so the stream stands where ReadDemoString would leave it).
static int ReadTextInto(InStream* stream, uint8_t* room, int64_t roomSize) {
    // Most texts lie whole in the stream's buffer: find the end and copy once.
    const size_t limit = kDemoStringBuffer - 1;
    const size_t atHand = (size_t)(stream->end - stream->cur);
    const uint8_t* start = stream->cur;
    const uint8_t* zero =
        atHand ? (const uint8_t*)std::memchr(start, 0, atHand < limit ? atHand : limit) : nullptr;
    if (zero || atHand >= limit) {
        size_t taken = zero ? (size_t)(zero - start) + 1 : limit;
        int count = zero ? (int)taken : (int)limit + 1;  // a cut text gets a terminator
        stream->cur += taken;
        if (count > roomSize) return -1;
        std::memcpy(room, start, taken);
        if (!zero) room[limit] = 0;
        return count;
    }
    // The text runs past the buffer: one byte at a time.
    char text[kDemoStringBuffer];
    int count = ReadDemoString(text, stream);
    if (count == 0) return 0;
    if (count > roomSize) return -1;
    std::memcpy(room, text, (size_t)count);
    return count;
}

// Reads texts into room (after used bytes): one text, or texts up to and
// including an empty one. Fails as soon as they would not fit roomSize bytes.
static int ReadTextList(InStream* stream, uint8_t* room, int* used, int64_t roomSize,
                        bool untilEmpty) {
    for (;;) {
        int count = ReadTextInto(stream, room + *used, roomSize - *used);
        if (count <= 0) return kReadBadBlock;
        *used += count;
        if (!untilEmpty || count == 1) return kReadOk;
    }
}

// Reads a server-info payload: header, level name, model list, sound list.
// The payload is assembled in the block's room, so it can never grow past
// the block, which also keeps it far below its nominal 1046534-byte bound.
static int ReadServerInfo(InStream* stream, uint8_t* room, int64_t roomSize,
                          MessageFields* message) {
    int used = 6;
    if (roomSize < 6 || !ReadBytes(stream, room, 6)) return kReadBadBlock;
    int result = ReadTextList(stream, room, &used, roomSize, false);
    if (result == kReadOk) result = ReadTextList(stream, room, &used, roomSize, true);
    if (result == kReadOk) result = ReadTextList(stream, room, &used, roomSize, true);
    if (result != kReadOk) return result;
    message->code = kSvcServerInfo;
    message->length = used;
    message->payload = room;
    return kReadOk;
}

// Reads one message: its code byte, and its payload into room.
int ReadMessage(InStream* stream, uint8_t* room, int64_t budget, MessageFields* message) {
    int code = GetByte(stream);
    if (code < 0) return kReadBadBlock;
    int64_t roomSize = budget - 1;  // payload bytes that still fit the block
    if (roomSize < 0) return kReadBadBlock;

    if (code >= 128) {
        int flags = code & 0x7F;
        int knownCount = 0;
        if (flags & 0x0001) {
            int extra = GetByte(stream);
            if (extra < 0 || roomSize < 1) return kReadBadBlock;
            room[0] = (uint8_t)extra;
            flags |= extra << 8;
            knownCount = 1;
        }
        return ReadSizedPayload(stream, code, EntityUpdateLength(flags), room, knownCount,
                                roomSize, message);
    }
    if (code >= 35) return kReadBadBlock;

    const CodeRule rule = kCodeRules[code];
    switch (rule.kind) {
        case kFixed:
            return ReadSizedPayload(stream, code, rule.size, room, 0, roomSize, message);
        case kText:
        case kByteAndText: {
            int lead = 0;
            if (rule.kind == kByteAndText) {
                int c = GetByte(stream);
                if (c < 0 || roomSize < 1) return kReadBadBlock;
                room[0] = (uint8_t)c;
                lead = 1;
            }
            int count = ReadTextInto(stream, room + lead, roomSize - lead);
            if (count <= 0) return kReadBadBlock;
            message->code = (int16_t)code;
            message->length = lead + count;
            message->payload = room;
            return kReadOk;
        }
        case kSound: {
            int flags = GetByte(stream);
            if (flags < 0 || roomSize < 1) return kReadBadBlock;
            room[0] = (uint8_t)flags;
            return ReadSizedPayload(stream, code, SoundLength(flags), room, 1, roomSize, message);
        }
        case kClientData: {
            int b0 = GetByte(stream);
            int b1 = b0 < 0 ? -1 : GetByte(stream);
            if (b1 < 0 || roomSize < 2) return kReadBadBlock;
            room[0] = (uint8_t)b0;
            room[1] = (uint8_t)b1;
            return ReadSizedPayload(stream, code, ClientDataLength(b0 + 256 * b1), room, 2,
                                    roomSize, message);
        }
        case kTempEntity: {
            int type = GetByte(stream);
            // Types above 13 have no defined size: the message cannot be read.
            if (type < 0 || type > 13 || roomSize < 1) return kReadBadBlock;
            room[0] = (uint8_t)type;
            return ReadSizedPayload(stream, code, kTempEntityLength[type], room, 1, roomSize,
                                    message);
        }
        case kServerInfo:
            return ReadServerInfo(stream, room, roomSize, message);
        case kUndefined:
            break;
    }
    return kReadBadBlock;
}

// ---------------------------------------------------------------- whole blocks

// Size of a text at p (terminator included) that ends within room bytes and
// within the 2047 characters a reader keeps; 0 otherwise.
static size_t TextSizeWithin(const uint8_t* p, size_t room) {
    size_t limit = kDemoStringBuffer - 1;
    const void* zero = std::memchr(p, 0, room < limit ? room : limit);
    return zero ? (size_t)((const uint8_t*)zero - p) + 1 : 0;
}

// Size of a server-info payload at p (header, level name, model list, sound
// list) that ends within room bytes; 0 otherwise.
static size_t ServerInfoSizeWithin(const uint8_t* p, size_t room) {
    if (room < 6) return 0;
    size_t used = 6;
    size_t text = TextSizeWithin(p + used, room - used);
    if (!text) return 0;
    used += text;
    for (int list = 0; list < 2; list++) {
        do {
            text = TextSizeWithin(p + used, room - used);
            if (!text) return 0;
            used += text;
        } while (text > 1);
    }
    return used;
}

// Size of the payload at p of a message of the given code, room bytes being
// left in the block; -1 when the message cannot be taken here.
static int64_t PayloadSizeWithin(int code, const uint8_t* p, size_t room) {
    if (code >= 128) {
        int flags = code & 0x7F;
        if (flags & 0x0001) {
            if (room < 1) return -1;
            flags |= p[0] << 8;
        }
        return EntityUpdateLength(flags);
    }
    if (code >= 35) return -1;
    const CodeRule rule = kCodeRules[code];
    switch (rule.kind) {
        case kFixed:
            return rule.size;
        case kText: {
            size_t text = TextSizeWithin(p, room);
            return text ? (int64_t)text : -1;
        }
        case kByteAndText: {
            size_t text = room < 1 ? 0 : TextSizeWithin(p + 1, room - 1);
            return text ? (int64_t)text + 1 : -1;
        }
        case kSound:
            return room < 1 ? -1 : SoundLength(p[0]);
        case kClientData:
            return room < 2 ? -1 : ClientDataLength(p[0] + 256 * p[1]);
        case kTempEntity:
            return room < 1 || p[0] > 13 ? -1 : kTempEntityLength[p[0]];
        case kServerInfo: {
            size_t size = ServerInfoSizeWithin(p, room);
            return size ? (int64_t)size : -1;
        }
        case kUndefined:
            break;
    }
    return -1;
}

// Finds the messages of one block lying whole in memory. The same rules as
// ReadMessage, applied to bytes at hand: no call and no end-of-stream test
// per byte, which is what reading a marathon demo mostly consists of.
size_t FindBlockMessages(const uint8_t* bytes, uint32_t length, MessageFields* fields) {
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + length;
    size_t count = 0;
    while (p < end) {
        int code = *p++;
        size_t room = (size_t)(end - p);
        int64_t size = PayloadSizeWithin(code, p, room);
        if (size < 0 || (size_t)size > room) return 0;
        fields[count].payload = p;
        fields[count].length = (int32_t)size;
        fields[count].code = (int16_t)code;
        count++;
        p += size;
    }
    return count;
}

// Checks the messages of one block lying whole in memory without recording
// them: the same rules as FindBlockMessages, one pass with nothing written.
// Entity updates, most of a demo's messages, are measured inline.
size_t ScanBlockMessages(const uint8_t* bytes, uint32_t length, bool* keepsRecords) {
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + length;
    size_t count = 0;
    bool keep = false;
    while (p < end) {
        int code = *p++;
        size_t room = (size_t)(end - p);
        size_t size;
        if (code >= 128) {
            int flags = code & 0x7F;
            if (flags & 0x0001) {
                if (room < 1) return 0;
                flags |= p[0] << 8;
            }
            size = (size_t)EntityUpdateLength(flags);
        } else {
            int64_t found = PayloadSizeWithin(code, p, room);
            if (found < 0) return 0;
            size = (size_t)found;
            keep |= KeepsMessageRecords(code);
        }
        if (size > room) return 0;
        count++;
        p += size;
    }
    *keepsRecords = keep;
    return count;
}

// ---------------------------------------------------------------- many blocks

// Blocks checked side by side. Measuring a message needs the one before it
// measured, so one block at a time leaves the processor waiting on each
// step; the steps of different blocks are independent and overlap.
constexpr int kLanes = 2;

// One block being checked: where its next message begins, and so far.
struct CheckLane {
    const uint8_t* p;
    const uint8_t* end;
    FramedBlock* block;  // null: the lane is idle
    bool keep;
};

// Size of an entity update at p (code byte included) whose flag byte can be
// followed by its extra flag byte, p[1].
static inline size_t EntityUpdateSizeAt(const uint8_t* p) {
    int code = p[0];
    int size = kEntityUpdateLengths.low[code & 0x7F];
    if (code & 0x01) size += kEntityUpdateLengths.high[p[1]];
    return 1 + (size_t)size;
}

// Checks the lane's next message by the full rules and steps over it.
// False when the block is refused there.
static bool StepLane(CheckLane* lane) {
    int code = lane->p[0];
    size_t room = (size_t)(lane->end - lane->p) - 1;
    int64_t size = PayloadSizeWithin(code, lane->p + 1, room);
    if (size < 0 || (size_t)size > room) return false;
    lane->keep |= KeepsMessageRecords(code);
    lane->p += 1 + size;
    return true;
}

// Gives the lane's block its verdict when the lane has come to its end or
// overrun it; true when the lane is free again.
static bool FinishLane(CheckLane* lane, bool refused) {
    if (!refused && lane->p < lane->end) return false;
    FramedBlock* block = lane->block;
    block->verdict = refused || lane->p != lane->end ? kRefused
                     : lane->keep                    ? kKeepRecords
                                                     : kBytesAlone;
    lane->block = nullptr;
    return true;
}

// Checks the rest of a lane's block alone.
static void FinishLaneAlone(CheckLane* lane) {
    bool refused = false;
    while (!refused && lane->p < lane->end) refused = !StepLane(lane);
    FinishLane(lane, refused);
}

// Puts the next block into an idle lane; false when none is left.
static bool FillLane(CheckLane* lane, FramedBlock* blocks, size_t count, size_t* next) {
    if (*next == count) return false;
    FramedBlock* block = &blocks[(*next)++];
    lane->p = block->header + 16;
    lane->end = lane->p + block->length;
    lane->block = block;
    lane->keep = false;
    return true;
}

// Checks the messages of count framed blocks, several side by side: runs of
// entity updates, most of a demo, go in one loop over all lanes; anything
// else is stepped lane by lane. The same rules and verdicts as
// ScanBlockMessages block by block.
void CheckFramedBlocks(FramedBlock* blocks, size_t count) {
    CheckLane lanes[kLanes] = {};
    size_t next = 0;
    for (CheckLane& lane : lanes) FillLane(&lane, blocks, count, &next);
    for (;;) {
        bool allBusy = true;
        for (const CheckLane& lane : lanes) allBusy &= lane.block != nullptr;
        if (!allBusy) break;
        // Entity updates in every lane, each with its extra flag byte at hand.
        for (;;) {
            bool fast = true;
            for (const CheckLane& lane : lanes)
                fast &= lane.p + 1 < lane.end && lane.p[0] >= 128;
            if (!fast) break;
            for (CheckLane& lane : lanes) lane.p += EntityUpdateSizeAt(lane.p);
        }
        for (CheckLane& lane : lanes) {
            // A lane that ran past its end is refused by FinishLane.
            bool refused = false;
            if (lane.p < lane.end && (lane.p[0] < 128 || lane.p + 1 == lane.end))
                refused = !StepLane(&lane);
            if (FinishLane(&lane, refused)) FillLane(&lane, blocks, count, &next);
        }
    }
    for (CheckLane& lane : lanes)
        if (lane.block) FinishLaneAlone(&lane);
}

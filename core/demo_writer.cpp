// The demo stream writer: a record written back in the demo file format.

#include <cstdio>
#include <cstring>

#include "conversion.h"

// Writes one block: header, then messages. 0, -3 or -4.
static int WriteBlock(const DemoBlock* block, OutStream* stream) {
    if (!WriteU32(stream, block->length)) return kWriteDemoFailed;
    uint8_t angles[12];
    for (int i = 0; i < 3; i++) {
        uint32_t v = block->viewAngles[i];
        angles[i * 4 + 0] = (uint8_t)v;
        angles[i * 4 + 1] = (uint8_t)(v >> 8);
        angles[i * 4 + 2] = (uint8_t)(v >> 16);
        angles[i * 4 + 3] = (uint8_t)(v >> 24);
    }
    if (!WriteBytes(stream, angles, sizeof angles)) return kWriteDemoFailed;

    int64_t sum = 0;
    const int32_t length = (int32_t)block->length;
    for (const DemoMessage* m = block->firstMessage; m; m = m->next) {
        if (m->code > 255) return kWriteDemoInconsistent;
        if (!PutByte(stream, (uint8_t)m->code)) return kWriteDemoFailed;
        if (m->length != 0 && !WriteBytes(stream, m->payload, (size_t)m->length))
            return kWriteDemoFailed;
        sum += m->length + 1;
        if (sum > length) return kWriteDemoInconsistent;
    }
    if (sum != length) return kWriteDemoInconsistent;
    return kWriteDemoOk;
}

// Copies n bytes without a library call for the few bytes most payloads
// have: two overlapping moves cover any length from 4 to 16.
static inline void CopyPayload(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Writes the four words of a block's header at q, little-endian.
static void PutBlockHeader(const DemoBlock* block, uint8_t* q) {
    const uint32_t words[4] = {block->length, block->viewAngles[0], block->viewAngles[1],
                               block->viewAngles[2]};
    for (uint32_t v : words) {
        q[0] = (uint8_t)v;
        q[1] = (uint8_t)(v >> 8);
        q[2] = (uint8_t)(v >> 16);
        q[3] = (uint8_t)(v >> 24);
        q += 4;
    }
}

// Writes one consistent block straight into the stream's buffer when it fits
// there whole. False when it does not fit or its messages do not add up to
// its length; then nothing counts as written, and WriteBlock writes it field
// by field and stops where the stream or the block fails.
static bool WriteBlockAtHand(const DemoBlock* block, OutStream* stream) {
    const size_t size = 16 + (size_t)block->length;
    if (stream->failed || stream->capacity - stream->used < size) return false;
    uint8_t* q = stream->storage + stream->used;
    PutBlockHeader(block, q);
    q += 16;
    uint32_t sum = 0;
    for (const DemoMessage* m = block->firstMessage; m; m = m->next) {
        if (m->code > 255) return false;
        sum += (uint32_t)m->length + 1;
        if (sum > block->length) return false;
        *q++ = (uint8_t)m->code;
        CopyPayload(q, m->payload, m->length);
        q += m->length;
    }
    if (sum != block->length) return false;
    stream->used += size;
    return true;
}

// Writes a block that still has its bytes as read from the file: the header
// and one copy of those bytes, which are exactly what writing its messages
// one by one would give. 0 or -4.
static int WriteFileBlock(const DemoBlock* block, OutStream* stream) {
    uint8_t header[16];
    PutBlockHeader(block, header);
    const size_t size = sizeof header + (size_t)block->length;
    if (!stream->failed && stream->capacity - stream->used >= size) {
        uint8_t* q = stream->storage + stream->used;
        std::memcpy(q, header, sizeof header);
        std::memcpy(q + sizeof header, block->fileBytes, block->length);
        stream->used += size;
        return kWriteDemoOk;
    }
    if (!WriteBytes(stream, header, sizeof header) ||
        !WriteBytes(stream, block->fileBytes, block->length))
        return kWriteDemoFailed;
    return kWriteDemoOk;
}

// True for a block whose header lies right in front of its file bytes. The
// bytes themselves are not looked at: on a long demo that alone would cost
// a trip to memory per block.
static bool HeaderLiesInFront(const DemoBlock* block) {
    return block->headerInFront && block->fileBytes;
}

// Writes the blocks from block on that lie one after the other with their
// headers where the file was read into, in one piece: at most as many bytes
// as the file held there. last receives the last block written. 0 or -4.
static int WriteFileRun(const DemoBlock* block, OutStream* stream, const DemoBlock** last) {
    const uint8_t* start = block->fileBytes - 16;
    const uint8_t* end = block->fileBytes + block->length;
    while (block->next && block->next->fileBytes == end + 16 && block->next->length > 0 &&
           HeaderLiesInFront(block->next)) {
        block = block->next;
        end = block->fileBytes + block->length;
    }
    *last = block;
    return WriteBytes(stream, start, (size_t)(end - start)) ? kWriteDemoOk : kWriteDemoFailed;
}

// Writes a record or segment as a demo stream: CD-track line, then the blocks.
int WriteDemo(const DemoRecord* record, OutStream* stream) {
    char line[16];
    int n = std::snprintf(line, sizeof line, "%d\n", (int)record->cdTrack);
    if (n < 2 || !WriteBytes(stream, line, (size_t)n)) return kWriteDemoFailed;
    for (const DemoBlock* block = record->firstBlock; block; block = block->next) {
        // A block emptied by the rewriting is never written.
        if (block->length == 0) continue;
        if (HeaderLiesInFront(block)) {
            int result = WriteFileRun(block, stream, &block);
            if (result != kWriteDemoOk) return result;
            continue;
        }
        if (block->fileBytes) {
            int result = WriteFileBlock(block, stream);
            if (result != kWriteDemoOk) return result;
            continue;
        }
        if (WriteBlockAtHand(block, stream)) continue;
        int result = WriteBlock(block, stream);
        if (result != kWriteDemoOk) return result;
    }
    return kWriteDemoOk;
}

// The demo stream writer: a record written back in the demo file format.

#include <cstdio>
#include <cstring>

#include "conversion.h"

// Writes a block's header: its length, then its three view angles as they
// are stored, little-endian, as one write. False on failure.
static bool WriteBlockHeader(const DemoBlock* block, OutStream* stream) {
    if (!WriteU32(stream, block->length)) return false;
    uint8_t angles[12];
    for (int i = 0; i < 3; i++) {
        uint32_t v = block->viewAngles[i];
        angles[i * 4 + 0] = (uint8_t)v;
        angles[i * 4 + 1] = (uint8_t)(v >> 8);
        angles[i * 4 + 2] = (uint8_t)(v >> 16);
        angles[i * 4 + 3] = (uint8_t)(v >> 24);
    }
    return WriteBytes(stream, angles, sizeof angles);
}

// Writes an edited block: header, then its messages one by one. 0; -3 when
// the messages do not add up to the block's length or a code does not fit a
// byte (the write stops there); -4 when a write fails.
static int WriteBlockMessages(const DemoBlock* block, OutStream* stream) {
    if (!WriteBlockHeader(block, stream)) return kWriteDemoFailed;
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

// Writes a block that still has its bytes as read from the file: the header
// and those bytes, which are exactly what writing its messages one by one
// would give. 0 or -4.
static int WriteFileBlock(const DemoBlock* block, OutStream* stream) {
    if (!WriteBlockHeader(block, stream) || !WriteBytes(stream, block->fileBytes, block->length))
        return kWriteDemoFailed;
    return kWriteDemoOk;
}

// Writes a record or segment as a demo stream: CD-track line, then the blocks.
int WriteDemo(const DemoRecord* record, OutStream* stream) {
    char line[16];
    int n = std::snprintf(line, sizeof line, "%d\n", (int)record->cdTrack);
    if (n < 2 || !WriteBytes(stream, line, (size_t)n)) return kWriteDemoFailed;
    for (const DemoBlock* block = record->firstBlock; block; block = block->next) {
        // A block emptied by the rewriting is never written.
        if (block->length == 0) continue;
        // A block as read from the file is its bytes; an edited one is
        // written message by message.
        int result =
            block->fileBytes ? WriteFileBlock(block, stream) : WriteBlockMessages(block, stream);
        if (result != kWriteDemoOk) return result;
    }
    return kWriteDemoOk;
}

// The demo stream writer: a record written back in the demo file format.

#include <cstdio>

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

// Writes a record or segment as a demo stream: CD-track line, then the blocks.
int WriteDemo(const DemoRecord* record, OutStream* stream) {
    char line[16];
    int n = std::snprintf(line, sizeof line, "%d\n", (int)record->cdTrack);
    if (n < 2 || !WriteBytes(stream, line, (size_t)n)) return kWriteDemoFailed;
    for (const DemoBlock* block = record->firstBlock; block; block = block->next) {
        // A block emptied by the rewriting is never written.
        if (block->length == 0) continue;
        int result = WriteBlock(block, stream);
        if (result != kWriteDemoOk) return result;
    }
    return kWriteDemoOk;
}

// Stage 4a, the demo writer: a record or level as a demo stream.
#pragma once

#include "byte_stream.h"
#include "demo_record.h"
#include "results.h"

// Writes a record or segment as a demo stream: CD-track line, then the blocks.
// Returns 0, -3 for inconsistent data, -4 when a write fails.
WriteDemoResult WriteDemo(const DemoRecord* record, OutStream* stream);

// Writes one block as WriteDemo does: its header, then its bytes as read or
// its messages once edited. 0, -3 or -4.
WriteDemoResult WriteDemoBlock(const DemoBlock* block, OutStream* stream);

// Writes a record's CD-track line: its bytes as read, else cdTrack in
// decimal and a line feed. False when the stream fails.
bool WriteCdTrackLine(const DemoRecord* record, OutStream* stream);

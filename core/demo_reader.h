// Stage 1, the reader: a demo's CD-track line and blocks into a record, each
// block kept as its bytes and checked (block_check.h), or read message by
// message (payload_rules.h); a block's message records made on demand.
#pragma once

#include <cstdint>
#include <filesystem>

#include "block_check.h"
#include "byte_stream.h"
#include "demo_record.h"
#include "level_stats.h"
#include "payload_rules.h"
#include "results.h"

// The code of a block's first message, or -1 for a block with none.
int FirstMessageCode(const DemoBlock* block);

// A block's messages: for a block kept as its bytes, their records are made
// from the bytes the first time they are asked for, under the protocol the
// block was read by, and kept; an edited or made block has its records
// already. first receives the first message (null for none). 0; -3 when the
// bytes are not sound messages (never for a block as read); -4 when out of
// memory.
ReadResult BlockMessages(DemoPool* pool, DemoBlock* block, DemoMessage** first);

// Told by the reader of each block holding a server-info (the only blocks
// that can start a level), right after appending it to the record, its
// messages at hand (BlockMessages): the block is the record's last one
// then. clock holds the svc_time messages of the blocks before it since the
// hook last reset it; the block's own are added after the hook returns.
using ServerInfoHook = void (*)(DemoBlock* block, LevelClock* clock, void* context);

// Told by the reader, between blocks (about once per buffer read), of the
// last block appended to the record (the one the next block is linked to),
// and of the bytes of the blocks read so far that hold a text the rewriting
// looks at (each gets its message records when its level is rewritten).
using BlockHook = void (*)(DemoBlock* last, uint64_t textBytes, void* context);

// What reading a demo is told and what it hands back: one context in.
struct DemoReading {
    // Told of the blocks holding a server-info as they come, and of the last
    // block between blocks, each with hookContext; either may be null.
    ServerInfoHook serverInfoHook = nullptr;
    BlockHook blockHook = nullptr;
    void* hookContext = nullptr;
    // After a failure, the stream position where it stopped.
    int64_t failOffset = 0;
    // The protocol in force at the end; the refused one after
    // UnsupportedProtocol, with what was malformed after BadBlock.
    DemoProtocol protocol = StartingProtocol();
    // The svc_time messages (and the tally) since the hook last reset them.
    LevelClock clock = {};
    // After BadBlock, where the damaged block starts: the file ends inside
    // it, its length is impossible or its messages do not measure to it
    // (every block before it was whole and is in the record); -1 otherwise,
    // and for a malformed CD-track line.
    int64_t damagedAt = -1;
};

// Reads every block up to the end of the stream into the record, as
// reading says (its failOffset is left alone). Ok, BadBlock, NoMemory or
// UnsupportedProtocol.
ReadResult ReadBlocks(InStream* stream, DemoRecord* record, DemoReading* reading);

// Reads a demo from an open stream into demo, an empty record: the CD-track
// line, then the blocks, as reading says. Ok, BadCdTrack, BadBlock,
// NoMemory, Failed or UnsupportedProtocol. The record keeps what was read
// either way: after BadBlock every block in front of the damaged one.
ReadResult ReadDemoInto(InStream* stream, DemoRecord* demo, DemoReading* reading);

// Reads the demo file at path into a new record, whole, through
// ReadDemoInto: on success hands out the record; on failure leaves *record
// untouched. 0, -1, -2, -3, -4, -5 or -6; when failOffset is given it
// receives the stream position of a failure, and protocol the refused
// protocol after -6.
ReadResult ReadDemoFile(const std::filesystem::path& path, DemoRecord** record,
                        ProgressCallback progress = nullptr, void* progressContext = nullptr,
                        int64_t* failOffset = nullptr, DemoProtocol* protocol = nullptr);

// Reads a demo held in memory into a new record. 0, -2, -3, -4 or -6.
ReadResult ReadDemoBytes(const uint8_t* data, size_t size, DemoRecord** record,
                         int64_t* failOffset = nullptr, DemoProtocol* protocol = nullptr);

// Reads blocks from the stream at a block's start into record (its bytes
// copied into the record's pool) under protocol, until the stream reaches
// stopAt or the blocks taken hold at least window bytes, counting for a
// block holding a text the message records its rewriting makes. A block running
// past stopAt fails. 0, -3, -4, -5 (a failed read) or -6.
ReadResult ReadBlockWindow(InStream* stream, DemoRecord* record, DemoProtocol* protocol,
                           int64_t stopAt, size_t window, BlockScratch* scratch);

// Levels too large to hold: read again from their demo, or from a spool file
// of the temporary folder, and rewritten window by window as written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "byte_stream.h"
#include "demo_record.h"
#include "quorlan.h"
#include "results.h"

// Where a demo can be read again from: its regular file, or the caller's
// reader of any part (DemoSource's readAt); neither for a pipe.
struct DemoRereader {
    std::filesystem::path file;
    long long (*readAt)(void* buffer, size_t size, long long offset, void* context) = nullptr;
    void* context = nullptr;
};

// True when a demo can be read again from where.
inline bool CanReread(const DemoRereader& where) {
    return where.readAt || !where.file.empty();
}

// A level whose blocks are not held: they lie between start and end of
// source (the demo itself, or a spool file its blocks were written to as
// read), the first of them read under the protocol packed in protocol.
struct SpilledLevel {
    DemoRereader source;
    int64_t start;
    int64_t end;
    uint16_t protocol;
};

// Writes a spilled level as the demo FinishSegment and WriteDemo make of
// the same level held whole (next and endsRecording as for FinishSegment):
// its blocks are read again window by window, each window rewritten and
// written before the next is read, so the memory stays that of a window.
// segment (its cdTrack set) receives the level's time text. 0, -3, -4, -5
// (out of memory) or -6 (the file no longer reads as it did; error
// receives the system's reason when it has one).
WriteDemoResult WriteSpilledLevel(LevelSegment* segment, const SpilledLevel* spill,
                                  const char* next, bool endsRecording, OutStream* out,
                                  std::error_code* error);

// A file of the system's temporary folder that the conversion writes and
// reads back, and removes when done (the watcher told of it both times).
struct ScratchFile {
    std::filesystem::path path;  // empty while none is open
    OutStream stream;
    TemporaryNotice notice = nullptr;
    void* noticeContext = nullptr;
};

// Makes a new empty scratch file and opens it to write. False when none can
// be made (error receives the system's reason).
bool OpenScratch(ScratchFile* scratch, std::error_code* error);

// Empties an open scratch file to be written from its start again. False on
// failure.
bool EmptyScratch(ScratchFile* scratch);

// Closes and removes the scratch file (safe when none is open).
void RemoveScratch(ScratchFile* scratch);

// Copies the first size bytes of the scratch file (flushed first) to out.
// 0, or -4 when a read or a write fails.
WriteDemoResult CopyScratch(ScratchFile* scratch, int64_t size, OutStream* out);

// Stage 4b, the pack writer: the archive written entry by entry and put in
// place whole (WritePak, OpenPakSave/ClosePakSave), or front to back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "byte_stream.h"
#include "demo_format.h"
#include "demo_record.h"
#include "quorlan.h"
#include "results.h"

// Writes segments 0..count-1 into a pack archive at pakPath: into a
// temporary file beside it, renamed over pakPath only when the archive was
// written completely (a device or pipe is written into, front to back; a
// symbolic link is followed to the file it names; a read-only archive is
// refused). On failure the temporary file is removed and pakPath is
// untouched. error (when given) receives the system's reason for a failure.
// Returns 0, -2 (cannot open, or the finished archive cannot be put in
// place), -3, -4, -5 or -6.
PakResult WritePak(const SegmentTable* segments, const std::filesystem::path& pakPath, int count,
                   std::error_code* error = nullptr);

// Writes an archive's header as twelve zero bytes, filled in by EndPak.
// False on failure.
bool BeginPak(OutStream* stream);

// Writes one level demo as the archive's next entry; offset and size
// receive its place. 0, -4 or -5.
PakResult AddPakEntry(OutStream* stream, const DemoRecord* demo, uint32_t* offset, uint32_t* size);

// Writes the directory of entries 0..count-1 (names from the segments,
// places from offsets and sizes) behind the last entry, fills in the header
// by going back to the stream's start, and flushes. 0, -4 or -6.
PakResult EndPak(OutStream* stream, const SegmentTable* segments, const uint32_t* offsets,
                 const uint32_t* sizes, int count);

// Writes the archive to an already open stream front to back, header first:
// every entry is measured before the first byte goes out, so the stream is
// never sought and a pipe gets what a file gets. 0, -3, -4, -5 or -6.
PakResult WritePakStream(const SegmentTable* segments, OutStream* stream, int count);

// Where an archive is being saved (see OpenPakSave).
struct PakSave {
    std::filesystem::path target;     // the file that gets the archive
    std::filesystem::path temporary;  // written first; empty when none
    OutStream stream;                 // open between OpenPakSave and ClosePakSave
    bool open;
    TemporaryNotice temporaryNotice = nullptr;  // set before OpenPakSave; may stay null
    void* noticeContext = nullptr;
};

// Opens where an archive is saved: a device or pipe (links followed) is
// written into; otherwise a symbolic link is followed to the file it names,
// a read-only archive is refused, and anything else gets a temporary file
// beside it. 0 or -2; error receives the system's reason.
PakResult OpenPakSave(PakSave* save, const std::filesystem::path& target, std::error_code* error);

// True when saving to target writes into a device or pipe (it exists, links
// followed by the system, and is neither a regular file nor a folder).
bool PakTargetIsDevice(const std::filesystem::path& target);

// Closes a save whose writing came to result: a whole archive (0) is put
// in place, anything else is removed. Returns result, or -4 when closing
// loses data, -2 when the archive cannot be put in place; error receives the
// system's reason for a failure.
PakResult ClosePakSave(PakSave* save, PakResult result, std::error_code* error);

// The reason a write into a save's temporary file (empty: none) failed, from
// the system's error number: as it is, but for EINVAL, which Windows C
// runtimes may give for a short write on a full disk, the reason one more
// byte appended to the file fails with ("no space left").
std::error_code WriteFailure(const std::filesystem::path& temporary, int systemError);

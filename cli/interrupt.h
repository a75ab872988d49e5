// Removing a save's temporary file when a signal stops the tool.
#pragma once

#include <filesystem>

// Makes Ctrl-C (SIGINT), SIGTERM and SIGHUP remove the temporary files
// WatchTemporary watches before the tool ends as the signal ends it.
void RemoveTemporaryOnInterrupt();

// A TemporaryNotice: watches each temporary file of a save from before it is
// made until it is put in place or removed.
void WatchTemporary(const std::filesystem::path& temporary, bool made, void* context);

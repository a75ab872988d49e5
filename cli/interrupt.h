// Removing a save's temporary file when a signal stops the tool.
#pragma once

#include <filesystem>

// Makes Ctrl-C (SIGINT), SIGTERM and SIGHUP remove the temporary file named
// last by WatchTemporary before the tool ends as the signal ends it.
void RemoveTemporaryOnInterrupt();

// A TemporaryNotice: remembers the save's temporary file while it is made.
void WatchTemporary(const std::filesystem::path& temporary, bool made, void* context);

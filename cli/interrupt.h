// Removing a save's temporary file when a signal stops the tool.
#pragma once

#include <filesystem>

// Makes Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2
// and SIGALRM remove the temporary files (and folders) WatchTemporary
// watches before the tool ends as the signal ends it. A signal ignored when
// the tool starts stays ignored.
void RemoveTemporaryOnInterrupt();

// A StopHold: while hold is true a stop signal waits; once it is false again,
// a signal that came meanwhile acts.
void HoldStopSignals(bool hold, void* context);

// A TemporaryNotice: watches each temporary file of a save from before it is
// made until it is put in place or removed.
void WatchTemporary(const std::filesystem::path& temporary, bool made, void* context);

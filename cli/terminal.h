// The questions the command-line tool asks of the terminal.
#pragma once

// True when standard error goes to a terminal (the progress bar is drawn only
// there, never into a file or a pipe).
bool StandardErrorIsTerminal();

// True when standard input comes from a terminal, which holds no demo.
bool StandardInputIsTerminal();

// True when standard output goes to a terminal, which an archive must not be
// written to.
bool StandardOutputIsTerminal();


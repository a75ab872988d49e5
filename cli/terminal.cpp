// Whether standard error is a terminal. The standard library cannot tell, so
// this asks the C runtime of the platform.

#include "terminal.h"

#ifdef _WIN32
#include <io.h>
bool StandardErrorIsTerminal() { return _isatty(2) != 0; }
#else
#include <unistd.h>
bool StandardErrorIsTerminal() { return isatty(2) != 0; }
#endif

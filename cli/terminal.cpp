// Whether the standard streams are terminals. The standard library cannot
// tell, so this asks the C runtime of the platform.

#include "terminal.h"

#ifdef _WIN32
#include <io.h>
static bool IsTerminal(int descriptor) {
    return _isatty(descriptor) != 0;
}
#else
#include <unistd.h>
static bool IsTerminal(int descriptor) {
    return isatty(descriptor) != 0;
}
#endif

bool StandardErrorIsTerminal() {
    return IsTerminal(2);
}

bool StandardInputIsTerminal() {
    return IsTerminal(0);
}

bool StandardOutputIsTerminal() {
    return IsTerminal(1);
}

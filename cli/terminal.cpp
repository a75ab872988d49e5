// The standard streams as the platform sees them: whether they are
// terminals, and whether they carry bytes unchanged. The standard library
// cannot tell either, so this asks the C runtime of the platform.

#include "terminal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
static bool IsTerminal(int descriptor) {
    return _isatty(descriptor) != 0;
}
void UseBinaryStandardStreams() {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}
#else
#include <unistd.h>
static bool IsTerminal(int descriptor) {
    return isatty(descriptor) != 0;
}
void UseBinaryStandardStreams() {}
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

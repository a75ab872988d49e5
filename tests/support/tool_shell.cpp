// Running the command-line tool from a shell.
#include "tool_shell.h"

#include <cstdint>
#include <vector>

#include "test_support.h"

// text quoted for a POSIX shell, single quotes and all.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command line in folder cwd that runs the tool as $Q.
Outcome Shell(const std::string& line, const std::filesystem::path& cwd) {
    TempDir capture;
    std::string command = "cd " + Quote(cwd.string()) + " && Q=" + Quote(QUORLAN_EXE) + " && { " +
                          line + " ; } >" + Quote((capture / "out").string()) + " 2>" +
                          Quote((capture / "err").string()) + " </dev/null";
    Outcome run;
    run.status = RunCommand(command);
    std::vector<uint8_t> out = ReadFileBytes(capture / "out"), err = ReadFileBytes(capture / "err");
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

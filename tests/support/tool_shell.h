// Running the command-line tool from a shell, as a user's script runs it:
// for the tests that check what the tool prints, exits with and leaves.
#pragma once

#include <filesystem>
#include <string>

// text quoted for a POSIX shell, single quotes and all.
std::string Quote(const std::string& text);

// What a run of a shell command line printed and exited with.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command line in folder cwd that runs the tool as $Q, without
// standard input unless the line gives one.
Outcome Shell(const std::string& line, const std::filesystem::path& cwd);

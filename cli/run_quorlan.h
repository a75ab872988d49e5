// The command-line tool behind each platform's entry point.
#pragma once

// Runs quorlan on its arguments, given as UTF-8; returns the exit status.
int RunQuorlan(int argc, char** argv);

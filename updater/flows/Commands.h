// Everything main() hands over to: the parsed Parameters go through
// dispatch() in Commands.cpp, which makes the Updater and the console display
// and calls one flow per command. The order of the commands is the code's,
// not the command line's ("-G -U" and "-U -G" both download first), and only
// one of the listing or writing commands runs per call; a new command gets its
// bit in cli/Parameters and one run_* step here.
//
// The return value is the process exit code; the black-box tests in tests/
// pin it for every command, together with every byte printed. Main thread
// only; the parser may reorder argv.
#pragma once

int Updater_Main(int argc, char** argv);

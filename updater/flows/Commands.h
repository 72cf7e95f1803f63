// The program's dispatcher: parses the command line, settles the storage
// directory and runs the requested commands in their fixed order:
// "-N", then "-G", then the first of "-D", "-U", "-B", "-L", "-J".
//
// Returns the process exit code: 0 when the last command run succeeded (or
// only the usage was shown), 1 when the command line was rejected, a required
// value was missing, the storage directory could not be made or the command
// failed. Main thread only; may reorder argv (see _get_params).
#pragma once

int Updater_Main(int argc, char** argv);

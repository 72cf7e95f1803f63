/*
 * Entry point that hands the arguments to Updater_Main and returns its exit code.
 */
#include "flows/Commands.h"

int main(int argc, char** argv) { return Updater_Main(argc, argv); }

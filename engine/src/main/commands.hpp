#pragma once

namespace qbt::cli {

// Parses the command line and runs one subcommand; returns the exit status.
int dispatch_command(int argc, char** argv);

}  // namespace qbt::cli

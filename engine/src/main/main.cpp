// quibbit: push-to-talk dictation engine.
#include "main/commands.hpp"

int main(int argc, char** argv) { return qbt::cli::dispatch_command(argc, argv); }

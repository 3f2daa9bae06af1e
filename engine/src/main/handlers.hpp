#pragma once
// One handler per subcommand. Each returns the process exit status; the
// command line's dispatcher returns it from main unchanged.
#include <filesystem>
#include <string>

namespace qbt::cli {

// `run`, and the program started without a subcommand: the push-to-talk loop.
int run_daemon();
// `daemon`: the PID-file guarded loop; `stop`: signals the daemon it names.
int daemon_command();
int stop_command();
// `file PATH`: transcribes one WAV file.
int file_command(const std::filesystem::path& path);
// `serve`: WAV paths on standard input, one JSON answer per line.
int serve_command();
// `setup [--model MODEL]`: fetches and converts a model into the store.
int setup_command(const std::string& model);
// `bench` and `validate`.
int bench_command();
int validate_command();

}  // namespace qbt::cli

#pragma once
// The engine's command line: its definition, its parse result and the
// dispatch to one subcommand handler.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace qbt::cli {

enum class Subcommand { none, setup, run, daemon, stop, bench, validate, file, serve, help };

// What the command line asked for. Only the fields of the chosen subcommand
// mean anything.
struct Invocation {
  Subcommand command = Subcommand::none;
  std::string setup_model = "large-v3";
  std::optional<std::string> bench_model;  // parsed, never used
  std::filesystem::path file_path;         // any bytes, not necessarily text
  std::optional<std::string> help_topic;   // `help COMMAND`
};

// The definition: program, subcommands, options and their help texts, bound
// to `into`, which must outlive the returned definition.
std::unique_ptr<CLI::App> build_cli(Invocation& into);

// Parses the process arguments. Help and usage errors are answered here; the
// error value is then the exit status (0 for help, 2 for a usage error).
// Never throws.
std::expected<Invocation, int> parse_command_line(int argc, const char* const* argv);

// Parses the command line and runs one subcommand; returns the exit status.
int dispatch_command(int argc, char** argv);

}  // namespace qbt::cli

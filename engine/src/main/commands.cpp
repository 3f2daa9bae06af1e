/*
 * Defines the command line with CLI11, parses it into an Invocation and hands that to one
 * subcommand handler. build_cli binds option values and a final callback per subcommand to the
 * caller's Invocation, so parse_command_line keeps that Invocation alive beside the returned
 * definition while CLI11 fills it. Help requests and parse errors are answered during the parse by
 * writing straight to descriptors 1 and 2, and the exit status travels back as the error value of
 * the expected. dispatch_command then switches on the recorded subcommand.
 */
#include "main/commands.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "main/handlers.hpp"
#include "platform/console.hpp"
#include "platform/utf8.hpp"

namespace qbt::cli {
namespace {

constexpr int kUsageError = 2;

// Built once on first use and shared by every option that checks it; an empty message means the
// value is accepted.
const CLI::Validator& utf8_text() {
  static const CLI::Validator validator(
      [](std::string& value) { return platform::is_valid_utf8(value) ? std::string() : "value is not valid UTF-8"; },
      "", "UTF8");
  return validator;
}

// The subcommand the parse reached, innermost first in `path`.
const CLI::App* deepest(const CLI::App& app, std::string& path) {
  // Follows the first parsed subcommand at each level. For `quibbit file` with no PATH, the result
  // is the file subcommand and path reads "quibbit file".
  const CLI::App* at = &app;
  path = app.get_name();
  while (!at->get_subcommands().empty()) {
    at = at->get_subcommands().front();
    path += " " + at->get_name();
  }
  return at;
}

int usage_error(const CLI::App& app, std::string_view message) {
  std::string path;
  const CLI::App* at = deepest(app, path);
  // One write holds the error, the usage line of the deepest subcommand and the hint.
  platform::write_all(2, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                                     CLI::Formatter().make_usage(at, path)));
  return kUsageError;
}

}  // namespace

std::unique_ptr<CLI::App> build_cli(Invocation& into) {
  auto app = std::make_unique<CLI::App>("Push-to-talk speech-to-text on the CPU", "quibbit");
  // Zero or one subcommand is allowed; with none, command stays none, which dispatch treats as
  // run.
  app->require_subcommand(0, 1);
  app->set_help_flag("-h,--help", "Print help");

  auto* setup = app->add_subcommand("setup", "Download model weights and extract to local storage");
  setup->add_option("--model", into.setup_model, "Whisper model size: tiny, base, small, medium, or large-v3")
      ->type_name("MODEL")
      ->check(utf8_text())
      ->capture_default_str();
  // Final callbacks run after their subcommand's parse completes, so command is set only for a
  // subcommand actually given.
  setup->final_callback([&into] { into.command = Subcommand::setup; });

  app->add_subcommand("run", "Run QBT daemon (default)")->final_callback([&into] { into.command = Subcommand::run; });
  app->add_subcommand("daemon", "Start as background daemon")->final_callback([&into] {
    into.command = Subcommand::daemon;
  });
  app->add_subcommand("stop", "Stop running daemon")->final_callback([&into] { into.command = Subcommand::stop; });

  auto* bench = app->add_subcommand("bench", "Benchmark GPU pipeline per-stage timing");
  bench->add_option("--model", into.bench_model, "Model variant (ignored, Whisper runs by default)")
      ->type_name("MODEL")
      ->check(utf8_text());
  bench->final_callback([&into] { into.command = Subcommand::bench; });

  app->add_subcommand("validate", "Validate model accuracy (WER test)")->final_callback([&into] {
    into.command = Subcommand::validate;
  });

  auto* file = app->add_subcommand("file", "Transcribe a WAV file");
  // A missing PATH is a parse error, reported through usage_error with status 2.
  file->add_option("PATH", into.file_path, "Path to WAV audio file")->required()->type_name("");
  file->final_callback([&into] { into.command = Subcommand::file; });

  app->add_subcommand("serve", "Persistent server mode: read WAV paths from stdin, write JSON to stdout")
      ->final_callback([&into] { into.command = Subcommand::serve; });

  auto* help = app->add_subcommand("help", "Print this message or the help of the given subcommand");
  help->add_option("COMMAND", into.help_topic, "The subcommand whose help to print")->type_name("");
  help->final_callback([&into] { into.command = Subcommand::help; });
  return app;
}

std::expected<Invocation, int> parse_command_line(int argc, const char* const* argv) {
  Invocation inv;
  std::unique_ptr<CLI::App> app;
  try {
    // Built inside the try, so an exception from build_cli leaves app null, which the CLI::Error
    // branch checks before using it.
    app = build_cli(inv);
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    platform::write_all(1, app->help());
    return std::unexpected(0);
  } catch (const CLI::CallForAllHelp&) {
    platform::write_all(1, app->help("", CLI::AppFormatMode::All));
    return std::unexpected(0);
  } catch (const CLI::Error& e) {
    if (!app) {
      platform::err("error: {}", e.what());
      return std::unexpected(kUsageError);
    }
    return std::unexpected(usage_error(*app, e.what()));
  } catch (const std::exception& e) {
    platform::err("error: {}", e.what());
    return std::unexpected(kUsageError);
  }
  if (inv.command != Subcommand::help) return inv;

  // `help` alone is the program's help; `help COMMAND` that subcommand's.
  if (!inv.help_topic) {
    platform::write_all(1, app->get_formatter()->make_help(app.get(), app->get_name(), CLI::AppFormatMode::Normal));
    return std::unexpected(0);
  }
  // An empty filter lists every subcommand, help among them; the topic must match a name exactly.
  for (const CLI::App* sub : app->get_subcommands({})) {
    if (sub->get_name() == *inv.help_topic) {
      platform::write_all(
          1, sub->get_formatter()->make_help(sub, app->get_name() + " " + sub->get_name(), CLI::AppFormatMode::Normal));
      return std::unexpected(0);
    }
  }
  // An unknown topic such as `help foo` exits with status 2.
  return std::unexpected(usage_error(*app, fmt::format("unrecognized subcommand '{}'", *inv.help_topic)));
}

int dispatch_command(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (!parsed) return parsed.error();
  const Invocation& inv = *parsed;
  switch (inv.command) {
    // No subcommand runs the same loop as run.
    case Subcommand::none:
    case Subcommand::run: return run_daemon();
    case Subcommand::setup: return setup_command(inv.setup_model);
    case Subcommand::daemon: return daemon_command();
    case Subcommand::stop: return stop_command();
    case Subcommand::bench: return bench_command();
    case Subcommand::validate: return validate_command();
    case Subcommand::file: return file_command(inv.file_path);
    case Subcommand::serve: return serve_command();
    case Subcommand::help: break;  // answered by the parse
  }
  // Reached only through the help case, which the parse has already answered.
  return 0;
}

}  // namespace qbt::cli

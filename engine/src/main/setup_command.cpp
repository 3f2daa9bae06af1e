#include "config/config.hpp"
#include "decode/whisper_tokenizer.hpp"
#include "download/setup_lock.hpp"
#include "download/setup_model.hpp"
#include "main/handlers.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "weights/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string_view>
#include <system_error>
#include <vector>

namespace qbt::cli {

namespace {

constexpr std::string_view kFailurePrefix = "Download failed: ";

// Setup rewrites the whole configuration file; one it cannot read would be
// replaced by the defaults and the user's settings lost.
void report_unusable_config(const std::string& why) {
  platform::err("[quibbit] Cannot update {}: {}", config::config_path().string(), why);
  platform::err_line("[quibbit] The file was left as it is; fix or remove it, then run setup again.");
}

// Makes `model` the configured model, on the file as it is now: it may have
// been edited while the weights were downloading. Returns false when the
// file cannot be read and was left alone; a failed save is only a warning.
bool record_model(const std::string& model, bool only_if_changed) {
  auto config = config::load_config_for_update();
  if (!config) {
    report_unusable_config(config.error());
    return false;
  }
  if (only_if_changed && config->model.whisper_model == model) return true;
  config::set_whisper_model(*config, model);
  if (auto saved = config::save_config(*config); !saved) {
    platform::err("[quibbit] Warning: failed to save config: {}", saved.error());
  }
  return true;
}

// The already-present ending. A setup interrupted between the manifest and
// the save left the store installed but another model configured, so the
// model is made the configured one here too.
int already_present(const std::string& model) {
  platform::out("[quibbit] Whisper-{} weights already present. Run 'quibbit validate' to check.", model);
  return record_model(model, true) ? 0 : 1;
}

// Installed: the engine can open the store, its manifest and its vocabulary
// alike. A store that fails either (an empty manifest, a vocab.json that is an
// HTML page) is installed anew.
bool installed(const std::filesystem::path& dir) {
  return weights::load_manifest(dir).has_value() && decode::load_vocab(dir / "vocab.json").has_value();
}

int run_setup(const std::string& model, const platform::HeldTerminationSignals& signals) {
  if (download::find_model(model) == nullptr) {
    std::vector<std::string_view> names;
    for (const auto& m : download::model_table()) names.push_back(m.name);
    platform::err("[quibbit] Invalid model '{}'. Supported: {}", model, fmt::join(names, ", "));
    return 1;
  }

  // Checked before anything is downloaded: the file names the weights
  // directory, and the model would otherwise go to the default one.
  const auto config = config::load_config_for_update();
  if (!config) {
    report_unusable_config(config.error());
    return 1;
  }
  // The directory of the model asked for, not of the configured one.
  const std::filesystem::path dir = config::expand_tilde(config->model.weights_dir) / ("whisper-" + model);

  if (installed(dir)) return already_present(model);

  auto lock = download::SetupLock::acquire(dir);
  if (!lock) {
    switch (lock.error().kind) {
      case download::SetupLock::Failure::Kind::busy:
        platform::err("[quibbit] Another setup of whisper-{} is running in {}. Wait for it to finish.", model,
                      dir.string());
        break;
      case download::SetupLock::Failure::Kind::directory:
        // The store's directory fails as it would in the conversion itself.
        platform::err("[quibbit] Download failed: {}", lock.error().text);
        break;
      case download::SetupLock::Failure::Kind::lock_file:
        // Nothing was downloaded: the lock guards the directory.
        platform::err("[quibbit] Setup failed: {}", lock.error().text);
        break;
    }
    return 1;
  }
  // The setup that held the lock may have just finished.
  if (installed(dir)) return already_present(model);

  platform::out("[quibbit] Downloading whisper-{} from HuggingFace...", model);
  download::DownloadOptions options;
  options.interrupted = [&signals] { return signals.pending() != 0; };
  if (auto done = download::setup_model(model, dir, options); !done) {
    if (done.error() == download::kInterrupted) {
      platform::err("[quibbit] Setup interrupted by {}; nothing was installed.",
                    platform::HeldTerminationSignals::name(signals.pending()));
      return 1;
    }
    // The download's own failure texts already begin with the prefix.
    std::string_view text = done.error();
    if (text.starts_with(kFailurePrefix)) text.remove_prefix(kFailurePrefix.size());
    platform::err("[quibbit] Download failed: {}", text);
    return 1;
  }

  if (!record_model(model, false)) return 1;
  platform::out_line("[quibbit] Done. Run 'quibbit validate' to check accuracy.");
  return 0;
}

}  // namespace

int setup_command(const std::string& model) {
  // Ctrl-C, SIGTERM or SIGHUP in the middle of the work would leave the
  // working copy (up to 3 GB) and half-written files in the store: they are
  // held back until setup has removed what it began, and released its lock.
  platform::HeldTerminationSignals signals;
  const int status = run_setup(model, signals);
  signals.end_if_pending();
  return status;
}

}  // namespace qbt::cli

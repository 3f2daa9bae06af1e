#include "config/config.hpp"
#include "download/setup_model.hpp"
#include "main/handlers.hpp"
#include "platform/console.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <system_error>
#include <vector>

namespace qbt::cli {

int setup_command(const std::string& model) {
  if (download::find_model(model) == nullptr) {
    std::vector<std::string_view> names;
    for (const auto& m : download::model_table()) names.push_back(m.name);
    platform::err("[quibbit] Invalid model '{}'. Supported: {}", model, fmt::join(names, ", "));
    return 1;
  }

  config::Config config = config::load_config();
  // The directory of the model asked for, not of the configured one.
  const std::filesystem::path dir = config::expand_tilde(config.model.weights_dir) / ("whisper-" + model);

  std::error_code ec;
  if (std::filesystem::exists(dir / "manifest.json", ec)) {
    platform::out("[quibbit] Whisper-{} weights already present. Run 'quibbit validate' to check.", model);
    return 0;
  }

  platform::out("[quibbit] Downloading whisper-{} from HuggingFace...", model);
  if (auto done = download::setup_model(model, dir); !done) {
    platform::err("[quibbit] Download failed: {}", done.error());
    return 1;
  }

  config::set_whisper_model(config, model);
  if (auto saved = config::save_config(config); !saved) {
    platform::err("[quibbit] Warning: failed to save config: {}", saved.error());
  }
  platform::out_line("[quibbit] Done. Run 'quibbit validate' to check accuracy.");
  return 0;
}

}  // namespace qbt::cli

/*
 * Prepares the data folder at start-up and reads or replaces the auth token kept in it.
 * ensure_data_dirs works from the outside in, because the vault folders and the files need the
 * data folder to exist first. Files are written only when missing, so the call can be repeated
 * after a failure or on each start. Most failures are returned at once as text, while trouble with
 * tightening permissions is only logged.
 */
#include "config/data_dirs.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "config/app_config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/tools_doc.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

// A folder that already exists is no error for create_directories, so repeated starts pass; a
// plain file in the way does fail.
Status create_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create {}: {}", path.string(), ec.message()));
  return {};
}

// The same test for "missing" as everywhere here: the metadata cannot be read.
bool missing(const fs::path& path) {
  // stat follows links, so a link to nothing counts as missing, while a folder of the same name
  // counts as present.
  struct stat st;
  return ::stat(path.c_str(), &st) != 0;
}

}  // namespace

std::expected<void, std::string> ensure_data_dirs() {
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_dir(*dir); !made) return made;
  // The folder holds the token and the keys: only its owner may enter it.
  std::error_code ec;
  // Replace sets the whole mode to 0700, whatever the umask or an earlier run left. A failure here
  // is logged below and start-up goes on.
  fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) logger("nusk_lib::config")->warn("Cannot restrict {}: {}", dir->string(), ec.message());

  const fs::path vault = *dir / "vault";
  if (auto made = create_dir(vault); !made) return made;
  for (std::string_view platform : PLATFORMS) {
    if (auto made = create_dir(vault / platform); !made) return made;
    if (auto made = create_dir(vault / platform / "assets"); !made) return made;
  }

  auto log = logger("nusk_lib::config");
  const fs::path token = *dir / "token";
  if (missing(token)) {
    if (auto written = write_file_atomic(token, uuid_v4(), 0600); !written) {
      return std::unexpected("Failed to write token: " + written.error());
    }
    log->info("Generated auth token at {}", token.string());
  } else {
    // Whoever can read the token can write into the vault: only the owner may read it.
    const auto status = fs::symlink_status(token, ec);
    // The mask covers 0077: a mode of 0644 leaves 0044 and is reset, while 0600 leaves nothing and
    // causes no warning.
    const auto loose = fs::perms::group_all | fs::perms::others_all;
    if (!ec && fs::is_regular_file(status) && (status.permissions() & loose) != fs::perms::none) {
      fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace, ec);
      // The status was taken before the change, so the logged mode is the old one.
      log->warn("The token file {} was readable by others (mode {:o}); reset to 0600{}",
                token.string(), static_cast<unsigned>(status.permissions()),
                ec ? ": failed: " + ec.message() : "");
    }
  }

  const fs::path config = *dir / "config.toml";
  if (missing(config)) {
    auto text = config_file_text(app_config_default());
    if (!text) return std::unexpected("Failed to serialize config: " + text.error());
    if (auto written = write_file_atomic(config, *text, 0600); !written) {
      return std::unexpected("Failed to write config: " + written.error());
    }
    log->info("Created default config at {}", config.string());
  }

  const fs::path tools = *dir / "tools.md";
  if (missing(tools)) {
    if (auto written = write_file_atomic(tools, DEFAULT_TOOLS_MD, 0644); !written) {
      return std::unexpected("Failed to write tools.md: " + written.error());
    }
    log->info("Created default tools.md at {}", tools.string());
  }
  return {};
}

std::expected<std::string, std::string> read_token() {
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_utf8_file(*path);
  if (!text) return std::unexpected("Failed to read token: " + text.error());
  // A file holding only white space gives an empty token, not an error.
  return std::string(trim_unicode_whitespace(*text));
}

std::expected<void, std::string> write_token(std::string_view token) {
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = write_private_file_atomic(*path, trim_unicode_whitespace(token), 0600);
      !written) {
    return std::unexpected("Failed to write token: " + written.error());
  }
  return {};
}

std::expected<std::string, std::string> cmd_get_token() { return read_token(); }

}  // namespace nusk

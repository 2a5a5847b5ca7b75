/*
 * Prepares what a code run needs: the shared Python and Node folders, the packages in them, the
 * command line for each language, the run folder, and the text helpers for scripts and file lists.
 * Python and Node installs take the same path: an ensure function makes the folder and its
 * manifest, then install checks the names and starts the tool. Steps a run depends on return their
 * failure as text, while link_node_modules and snapshot_files carry on without one. State between
 * calls lives only on disk, so each call looks there again.
 */
#include "tools/runtimes.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "tools/process.hpp"

namespace nusk::tools {

namespace fs = std::filesystem;

namespace {

// Covers one whole installer command, however many packages it names.
constexpr auto INSTALL_LIMIT = std::chrono::seconds(300);

// The manifests we write into fresh runtimes; fixed texts.
constexpr std::string_view PYPROJECT =
    "[project]\n"
    "name = \"nusk-runtime\"\n"
    "version = \"0.1.0\"\n"
    "description = \"Shared Python environment for Nusk's code-execution tool.\"\n"
    "requires-python = \">=3.8\"\n"
    "dependencies = []\n";
constexpr std::string_view PACKAGE_JSON =
    "{\"name\":\"nusk-runtime\",\"private\":true,\"type\":\"module\",\"dependencies\":{}}";

// Takes the folder as an expected value so that callers can hand over the lookup result directly;
// a failed lookup comes back with its own text. Repeated calls are harmless, since an existing
// folder is no error and an existing manifest is kept.
std::expected<fs::path, std::string> ensure_runtime(std::expected<fs::path, std::string> folder,
                                                    std::string_view manifest_name,
                                                    std::string_view manifest,
                                                    std::string_view what) {
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) {
    return std::unexpected("failed to create " + std::string(what) +
                           " runtime dir: " + error.message());
  }
  const fs::path file = *folder / manifest_name;
  // An existing manifest must not be rewritten, because uv and npm record the added packages in
  // it. symlink_status does not follow links, so even a dangling link counts as present and is not
  // written through.
  if (!fs::exists(fs::symlink_status(file, error))) {
    FILE* out = std::fopen(file.c_str(), "wb");
    bool ok = out && std::fwrite(manifest.data(), 1, manifest.size(), out) == manifest.size();
    int saved = errno;
    if (out && std::fclose(out) != 0) ok = false;
    if (!ok) {
      return std::unexpected("failed to write " + std::string(manifest_name) + ": " +
                             std::error_code(saved, std::generic_category()).message());
    }
  }
  return folder;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// What differs between uv and npm, so that install can hold the shared steps. Both callers fill it
// by position, so the order of the fields matters.
struct Installer {
  std::string_view language;
  std::string not_found;
  std::string run_failure;  // followed by the system's text
  std::string timed_out;
  std::string failed;  // followed by standard error
  std::string note;    // followed by the dependencies
};

// Takes the spec by value because the package names are appended to its arguments. Success gives
// the note with the names joined by commas; each failure is mapped to the installer's own text.
std::expected<std::string, std::string> install(const Installer& installer, ProcessSpec spec,
                                                const std::vector<std::string>& dependencies,
                                                std::stop_token stop) {
  // All names are checked before anything starts, so one refused name means that none of the list
  // is installed.
  for (const auto& name : dependencies) {
    if (auto refused = check_dependency_name(installer.language, name)) {
      return std::unexpected(*refused);
    }
  }
  // Each name becomes one argument after the fixed options, and no shell splits it.
  spec.args.insert(spec.args.end(), dependencies.begin(), dependencies.end());
  auto result = run_process(spec, INSTALL_LIMIT, stop);
  if (!result) {
    switch (result.error().kind) {
      case ProcessFailure::NotFound:
        return std::unexpected(installer.not_found);
      case ProcessFailure::TimedOut:
        return std::unexpected(installer.timed_out);
      case ProcessFailure::Cancelled:
        return std::unexpected(std::string("cancelled"));
      // Spawn and Wait end here, the two kinds whose message holds the system's text.
      default:
        return std::unexpected(installer.run_failure + result.error().message);
    }
  }
  // A process ended by a signal also lands here, as its code is 128 plus the signal.
  if (result->exit_code != 0) return std::unexpected(installer.failed + utf8_lossy(result->err));
  std::string joined;
  for (const auto& name : dependencies) joined += (joined.empty() ? "" : ", ") + name;
  return installer.note + joined;
}

}  // namespace

std::expected<fs::path, std::string> ensure_python_runtime() {
  return ensure_runtime(python_runtime_dir(), "pyproject.toml", PYPROJECT, "python");
}

std::expected<fs::path, std::string> ensure_node_runtime() {
  return ensure_runtime(node_runtime_dir(), "package.json", PACKAGE_JSON, "node");
}

// Applies the rules common to both installers first, then those of the language; any language
// other than "python" gets the npm rules. For example "numpy>=1.20" passes for Python, while "-r"
// and "./pkg" are refused for both.
std::optional<std::string> check_dependency_name(std::string_view language, std::string_view name) {
  auto refused = [&] {
    return "refused dependency '" + std::string(name) +
           "': package names must not be options, URLs or paths";
  };
  // The empty test must stay first, since front() on an empty view is undefined.
  if (name.empty() || name.front() == '-' || name.front() == '.' || name.front() == '~' ||
      name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find("://") != std::string_view::npos) {
    return refused();
  }
  if (language == "python") {
    if (name.find('/') != std::string_view::npos) return refused();
    return std::nullopt;
  }
  // npm: no protocol forms ("git:", "file:", "github:", "npm:"), and a slash only in a scoped
  // name "@scope/name".
  if (name.find(':') != std::string_view::npos) return refused();
  // With "@types/node" the slash is at 6 and a name follows, so it passes. "user/repo" has no "@"
  // and is refused, as npm would read it as a GitHub repository; "@/x", "@a/" and "@a/b/c" fail on
  // an empty scope, an empty name and a second slash.
  const auto slash = name.find('/');
  if (slash != std::string_view::npos &&
      (name.front() != '@' || slash == 1 || name.find('/', slash + 1) != std::string_view::npos ||
       slash + 1 == name.size())) {
    return refused();
  }
  return std::nullopt;
}

std::expected<std::string, std::string> install_python_dependencies(
    const std::vector<std::string>& dependencies, std::stop_token stop) {
  auto folder = ensure_python_runtime();
  if (!folder) return std::unexpected(folder.error());
  // uv is told its project through --project, so no working directory is set.
  return install(
      {"python", "`uv` not found on PATH (expected bundled with Nusk)",
       "failed to run uv: ", "uv add timed out", "uv add failed:\n", "Installed/verified via uv: "},
      {"uv", {"add", "--project", path_text(*folder), "--quiet"}, {}, std::nullopt}, dependencies,
      stop);
}

std::expected<std::string, std::string> install_node_dependencies(
    const std::vector<std::string>& dependencies, std::stop_token stop) {
  auto folder = ensure_node_runtime();
  if (!folder) return std::unexpected(folder.error());
  // npm works on the package.json of its working directory, so here the runtime folder is passed
  // as cwd.
  return install({"javascript", "`npm` not found on PATH. Install Node.js to use npm dependencies.",
                  "failed to run npm: ", "npm install timed out", "npm install failed:\n",
                  "Installed/verified npm dependencies: "},
                 {"npm", {"install", "--silent", "--no-audit", "--no-fund", "--save"}, {}, *folder},
                 dependencies, stop);
}

std::expected<LaunchSpec, std::string> launch_spec(const std::string& language) {
  if (language == "python") {
    // Runs go through the uv project even when no package was ever installed, so the folder and
    // manifest must exist by now.
    auto folder = ensure_python_runtime();
    if (!folder) return std::unexpected(folder.error());
    // Both -u and PYTHONUNBUFFERED turn off Python's output buffering, so text reaches the pipe as
    // it is printed.
    return LaunchSpec{"uv",
                      {"run", "--project", path_text(*folder), "--quiet", "python", "-u"},
                      "py",
                      {{"PYTHONUNBUFFERED", "1"}}};
  }
  if (language == "javascript") {
    // The "mjs" extension makes Node treat the script as an ES module.
    LaunchSpec spec{"node", {}, "mjs", {}};
    // A failed lookup or a missing node_modules is no error: plain scripts run without packages.
    // NODE_PATH serves only require(); ES-module imports ignore it and need the link made by
    // link_node_modules.
    if (auto folder = node_runtime_dir()) {
      std::error_code error;
      const fs::path modules = *folder / "node_modules";
      if (fs::exists(fs::status(modules, error)))
        spec.env.push_back({"NODE_PATH", path_text(modules)});
    }
    return spec;
  }
  // Shell snippets run under sh as .sh scripts (the platform's command interpreter).
  if (language == "bash" || language == "shell") return LaunchSpec{"sh", {}, "sh", {}};
  return std::unexpected("Error: unsupported language '" + language +
                         "'. Supported: python, javascript, bash/shell.");
}

std::string runtime_display_name(const std::string& language) {
  if (language == "python") return "Python (via uv)";
  if (language == "javascript") return "Node.js";
  if (language == "bash" || language == "shell") return "a shell interpreter";
  return "the required runtime";
}

// The text has a fixed 18 characters, which fits the buffer with its terminator. It is exact only
// to the second, so the callers that need distinct names add part of the run id.
std::string run_time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d--%H%M%S", &local);
  return text;
}

// A chat's runs share one folder, as its name depends on the conversation id alone; a run without
// an id gets a folder of its own. An existing folder is reused with its files in place.
std::expected<fs::path, std::string> prepare_run_folder(
    const std::optional<std::string>& conversation_id, const std::string& run_id) {
  auto data = data_dir();
  if (!data) return std::unexpected("Error: cannot resolve artifacts dir: " + data.error());
  std::string name;
  if (conversation_id) {
    std::string safe;
    for (std::size_t i = 0; i < conversation_id->size();) {
      const auto c = static_cast<unsigned char>((*conversation_id)[i]);
      if (c < 0x80) {
        // Slashes become "_", and the "chat_" prefix keeps an id of ".." from naming the parent
        // folder. For example "a/b c" gives "chat_a_b_c".
        safe += std::isalnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_';
        ++i;
        continue;
      }
      // One "_" per non-ASCII character: skip its continuation bytes.
      safe += '_';
      ++i;
      while (i < conversation_id->size() &&
             (static_cast<unsigned char>((*conversation_id)[i]) & 0xC0) == 0x80) {
        ++i;
      }
    }
    if (!safe.empty()) name = "chat_" + safe;
  }
  // Also reached when the conversation id is present but empty. substr accepts an id shorter than
  // 8 characters.
  if (name.empty()) name = "adhoc_" + run_time_stamp() + "_" + run_id.substr(0, 8);
  const fs::path folder = *data / "artifacts" / name;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return std::unexpected("Error: failed to create artifact directory: " + error.message());
  return folder;
}

// Node looks for packages in node_modules beside the script and then in the folders above it,
// which is why the link sits in the run folder. Every failure is passed over.
void link_node_modules(const fs::path& run_folder) {
  auto runtime = node_runtime_dir();
  if (!runtime) return;
  std::error_code error;
  const fs::path modules = *runtime / "node_modules";
  if (!fs::is_directory(modules, error)) return;
  const fs::path link = run_folder / "node_modules";
  // The link itself is examined, not its target, so a link or folder already there is left alone.
  if (fs::exists(fs::symlink_status(link, error))) return;
  fs::create_directory_symlink(modules, link, error);  // without it imports fail as before
}

std::string script_file_name(const std::string& run_id, const std::string& extension) {
  return run_time_stamp() + "_" + run_id.substr(0, 8) + "." + extension;
}

// Works on a view of the code and copies only the part after the block. When there is no block at
// the start, or it is never closed, the code comes back unchanged, byte order mark included.
std::string strip_script_metadata(const std::string& code) {
  std::string_view body = code;
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (body.starts_with(BOM)) body.remove_prefix(BOM.size());
  // Only white space may come before the marker, so a block further down is left in place.
  if (!trim_unicode_whitespace(body).starts_with("# /// script")) return code;
  std::size_t at = 0;
  bool opened = false;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    // The start of the following line, or the end of the text for a last line without a line feed;
    // either way the loop moves on.
    std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line = body.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view content = line;
    // leading white space of the line
    const std::string_view trimmed_both = trim_unicode_whitespace(content);
    // The trimmed view points into the same text, so the distance between the two starts is the
    // width of the indent. A blank line is dropped whole instead.
    const std::size_t lead = trimmed_both.empty()
                                 ? content.size()
                                 : static_cast<std::size_t>(trimmed_both.data() - content.data());
    content.remove_prefix(lead);
    if (!opened) {
      if (content.starts_with("# /// script")) opened = true;
    } else if (content == "# ///") {
      // One empty line after the block goes too: "# /// script\n# ///\n\nprint(1)" gives
      // "print(1)".
      std::string_view rest = body.substr(next);
      if (rest.starts_with('\n')) rest.remove_prefix(1);
      return std::string(rest);
    }
    at = next;
  }
  return code;
}

std::set<fs::path> snapshot_files(const fs::path& folder) {
  std::set<fs::path> files;
  std::error_code error;
  // Links to folders are not followed by default, so a linked node_modules is not walked. A folder
  // that can't be opened at all gives an empty set.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return files;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    // An error during the walk ends it, and the files found so far are returned.
    if (error) break;
    // Kept apart from the walk's error, so a file that vanishes before its status is read is
    // skipped without ending the walk.
    std::error_code kind_error;
    const auto status = fs::symlink_status(it->path(), kind_error);
    if (!kind_error && fs::is_regular_file(status)) files.insert(it->path());
  }
  return files;
}

std::string format_file_listing(std::string_view header, const fs::path& run_folder,
                                const std::vector<fs::path>& paths) {
  if (paths.empty()) return "";
  std::string out = "\n\n" + std::string(header) + ":";
  for (const auto& path : paths) {
    fs::path shown = path;
    // Compares the paths as text without touching the disk. For the folder /a/run,
    // /a/run/out/x.png is shown as out/x.png, while /a/y.txt would become ../../a-style climbing
    // and is shown in full.
    auto relative = path.lexically_relative(run_folder);
    if (!relative.empty() && *relative.begin() != "..") shown = relative;
    out += "\n  - " + path_text(shown);
  }
  return out;
}

}  // namespace nusk::tools

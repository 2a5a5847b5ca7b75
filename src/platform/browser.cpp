/*
 * Finds the desktop entry of the default browser, turns its Exec line into an argument vector and
 * starts it. launch_browser_window asks default_browser_command, which takes an id from
 * xdg-settings, reads that entry, splits its Exec into words, tests those for the Chromium family
 * and only then puts the address in. Because splitting comes before expanding, an address with
 * spaces or quotes stays one argument. No result is kept between calls: the places to search
 * travel in the BrowserLookup, and each launch looks the browser up afresh.
 */
#include "platform/browser.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/home.hpp"
#include "common/opened_path.hpp"
#include "platform/spawn.hpp"

namespace nusk::platform {

namespace fs = std::filesystem;

namespace {

// These must be lower case: is_chromium_family lowers the program's text before it searches, so a
// marker with a capital would not match.
constexpr std::array<std::string_view, 6> CHROMIUM_MARKERS = {"chrome", "chromium", "msedge",
                                                              "brave",  "vivaldi",  "opera"};
const std::vector<std::string> WINDOW_ARGUMENTS = {"--new-window", "--window-size=520,480",
                                                   "--window-position=200,200"};
// A desktop entry is a few kilobytes; what xdg-settings prints is one line.
constexpr std::uint64_t MAX_ENTRY_BYTES = 256 * 1024;
constexpr std::size_t MAX_SETTINGS_OUTPUT = 4096;
// The time limit handed to run_captured for xdg-settings, the one program here whose output the
// caller waits for.
constexpr auto SETTINGS_LIMIT = std::chrono::seconds(5);

// A key the entry lacks leaves its field empty: an empty exec later fails in split_exec, and an
// empty icon makes "%i" vanish.
struct DesktopEntry {
  std::string exec, name, icon;
};

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The string escapes of a desktop entry's values ("\s", "\n", "\t", "\r", "\\"); any other
// backslash stays for the Exec value's own quoting rules.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[i + 1]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Both characters stay, so an escaped quote still reaches split_exec with its backslash
        // before it.
        out += value[i];
        out += value[i + 1];
        break;
    }
    // Steps over the escaped character too: two backslashes and an "s" give one backslash and an
    // "s", not a backslash and a space.
    ++i;
  }
  return out;
}

// The Exec, Name and Icon of the [Desktop Entry] group (the unlocalised keys).
DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const std::string_view line = trimmed(text.substr(0, end));
    // The last line may have no line end; end is then the text's size, and the clamp keeps
    // remove_prefix within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header turns reading off, so the Exec of a "[Desktop Action new-window]"
      // group does not replace the main one.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string value = unescape_value(trimmed(line.substr(equals + 1)));
    // Keys are compared whole, so "Name[de]" is not taken for "Name". When a key comes twice, the
    // later value stands.
    if (key == "Exec") entry.exec = value;
    if (key == "Name") entry.name = value;
    if (key == "Icon") entry.icon = value;
  }
  return entry;
}

// A desktop entry id as xdg-settings prints it: a file name ending in ".desktop", no folder.
bool is_entry_id(std::string_view id) {
  // ".desktop" alone is 8 characters, so an id needs at least one character before it.
  return id.size() > 8 && id.size() <= 255 && id.ends_with(".desktop") && id.front() != '.' &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// The entry `id` below `folder`: "applications/<id>", else with its first one, two, …
// dashes read as sub-folders ("kde-konqueror.desktop" as "kde/konqueror.desktop").
std::optional<fs::path> find_entry_file(const fs::path& folder, std::string id) {
  const fs::path applications = folder / "applications";
  for (std::size_t from = 0;;) {
    std::error_code error;
    const fs::path candidate = applications / id;
    if (fs::exists(candidate, error)) return candidate;
    // Dashes are replaced from the left and stay replaced: "a-b-c.desktop" is tried as it stands,
    // then as "a/b-c.desktop", then as "a/b/c.desktop". Each round uses up one dash, so the loop
    // ends.
    from = id.find('-', from);
    if (from == std::string::npos) return std::nullopt;
    id[from] = '/';
  }
}

std::optional<std::pair<DesktopEntry, fs::path>> read_entry(const BrowserLookup& lookup,
                                                            const std::string& id) {
  std::vector<fs::path> folders;
  // An empty data_home is left out, since "applications" below an empty path would be read
  // relative to the working directory.
  if (!lookup.data_home.empty()) folders.push_back(lookup.data_home);
  folders.insert(folders.end(), lookup.data_dirs.begin(), lookup.data_dirs.end());
  for (const auto& folder : folders) {
    const auto file = find_entry_file(folder, id);
    if (!file) continue;
    // The entry found first is the one in force, readable or not.
    auto opened = OpenedPath::open(*file);
    if (!opened || !opened->is_regular_file() || opened->is_kernel_file()) return std::nullopt;
    auto text = opened->read_all(MAX_ENTRY_BYTES);
    if (!text) return std::nullopt;
    return std::pair{parse_desktop_entry(*text), *file};
  }
  return std::nullopt;
}

// A null value counts as empty, and the fallback is used when no absolute folder is left:
// "share:/opt/share" gives "/opt/share" alone, "share" gives the fallback.
std::vector<fs::path> path_list(const char* value, std::vector<fs::path> fallback) {
  std::vector<fs::path> out;
  std::string_view text = value ? value : "";
  while (!text.empty()) {
    const auto end = std::min(text.find(':'), text.size());
    const fs::path folder(text.substr(0, end));
    if (folder.is_absolute()) out.push_back(folder);  // relative entries are not valid there
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out.empty() ? fallback : out;
}

// Expands the field codes of one Exec word; `url_taken` tells whether the address went in.
std::string expand_word(const std::string& word, const std::string& url, bool& url_taken,
                        const std::string& name, const std::string& entry_path) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    // Takes the code together with its '%', so the second '%' of "%%" does not begin another code.
    const char code = word[++i];
    switch (code) {
      case 'u':
      case 'U':
      case 'f':
      case 'F':
        if (!url_taken) out += url;  // one address, however many codes ask for it
        url_taken = true;
        break;
      case '%':
        out += '%';
        break;
      case 'c':
        out += name;
        break;
      case 'k':
        out += entry_path;
        break;
      default:
        break;  // "%i" in a word, the obsolete codes and unknown ones stand for nothing
    }
  }
  return out;
}

}  // namespace

BrowserLookup browser_lookup_from_environment() {
  BrowserLookup lookup;
  const char* path = std::getenv("PATH");
  lookup.search_path = path ? path : "/usr/local/bin:/usr/bin:/bin";
  const auto home = home_dir();
  const auto data_home = path_list(std::getenv("XDG_DATA_HOME"), {});
  // The empty fallback passed above makes an unset or relative XDG_DATA_HOME come back as an empty
  // list. Without a home folder either, data_home stays empty and read_entry skips it.
  if (!data_home.empty()) {
    lookup.data_home = data_home.front();
  } else if (home) {
    lookup.data_home = *home / ".local" / "share";
  }
  lookup.data_dirs = path_list(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
  return lookup;
}

std::expected<std::vector<std::string>, std::string> split_exec(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted "" still counts as a word.
  bool in_word = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else if (c == '"') {
      // A quote does not end the word around it: a"b c"d becomes the single word "ab cd".
      in_word = true;
      for (++i;; ++i) {
        if (i >= exec.size()) return std::unexpected(std::string("unterminated quote in Exec"));
        if (exec[i] == '"') break;
        // Skips the backslash only before a character that quoting lets it escape; before any
        // other it is kept as text.
        if (exec[i] == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) ++i;
        word += exec[i];
      }
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return std::unexpected(std::string("empty Exec"));
  return words;
}

std::vector<std::string> expand_exec(const std::vector<std::string>& words, const std::string& url,
                                     const std::vector<std::string>& window_arguments,
                                     const std::string& name, const std::string& icon,
                                     const std::string& entry_path) {
  std::vector<std::string> out;
  bool url_taken = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only a whole word "%i" can become two arguments. The first word is the program and is never
    // replaced this way.
    if (i > 0 && word == "%i") {
      if (!icon.empty()) out.insert(out.end(), {"--icon", icon});
      continue;
    }
    // Comparing the flag before and after shows which word took the address. It flips once at
    // most, so the window arguments go in once.
    const bool had_url = url_taken;
    std::string expanded = expand_word(word, url, url_taken, name, entry_path);
    if (url_taken && !had_url) {
      // The expanded word is not in out yet, so out.back() is the word just before the address.
      // With "@@u" there, the arguments go one place earlier, outside the forwarded group.
      const bool forwarded = !out.empty() && (out.back() == "@@u" || out.back() == "@@");
      out.insert(forwarded ? out.end() - 1 : out.end(), window_arguments.begin(),
                 window_arguments.end());
    }
    // a word of field codes that stand for nothing goes; a quoted empty word ("") stays
    if (!expanded.empty() || word.empty() || i == 0) out.push_back(std::move(expanded));
  }
  // No word asked for the address, as with a plain "chromium": the window arguments and then the
  // address go at the end.
  if (!url_taken) {
    out.insert(out.end(), window_arguments.begin(), window_arguments.end());
    out.push_back(url);
  }
  return out;
}

// The whole text is searched, folders included, so a program with a plain name below
// ".../Vivaldi/bin" counts as well.
bool is_chromium_family(std::string_view program) {
  std::string lower(program);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(
      CHROMIUM_MARKERS.begin(), CHROMIUM_MARKERS.end(),
      [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

bool starts_chromium_family(const std::vector<std::string>& words, const std::string& search_path) {
  // Index of the word now taken for the program. Passing over env moves it forward, so even env
  // started by env comes to an end.
  std::size_t at = 0;
  // env's options that take the next word as their value; the others stand alone.
  constexpr std::array<std::string_view, 6> ENV_VALUED = {"-u",      "--unset", "-C",
                                                          "--chdir", "-S",      "--split-string"};
  while (at < words.size()) {
    const std::string& program = words[at];
    if (is_chromium_family(program)) return true;
    const auto found = find_program(program, search_path);
    if (found && is_chromium_family(*found)) return true;
    std::error_code error;
    const fs::path resolved = found ? fs::canonical(*found, error) : fs::path();
    if (found && !error && is_chromium_family(resolved.native())) return true;
    // A program that is not found is judged by its name as written; resolved, and with it real, is
    // then empty.
    const std::string base = fs::path(found.value_or(program)).filename().string();
    const std::string real = resolved.filename().string();
    if (base == "env" || real == "env") {
      // For "env -u LANG -i firefox" this skips "-u" with its value "LANG", then "-i", and stops
      // at "firefox". Assignments are skipped too, so "X=chromium" does not count as a marker. If
      // the words run out, the answer is false.
      for (++at; at < words.size(); ++at) {
        const std::string& word = words[at];
        const bool valued =
            std::find(ENV_VALUED.begin(), ENV_VALUED.end(), word) != ENV_VALUED.end();
        if (valued) {
          ++at;
        } else if (!word.starts_with("-") && word.find('=') == std::string::npos) {
          break;  // the program env starts
        }
      }
      continue;
    }
    if ((base == "flatpak" || real == "flatpak") && at + 1 < words.size() &&
        words[at + 1] == "run") {
      for (at += 2; at < words.size(); ++at) {
        const std::string& word = words[at];
        // "--command=" is 10 characters long. A command without a marker does not settle the
        // matter: the application id after it is still tested.
        if (word.starts_with("--command=") && is_chromium_family(word.substr(10))) return true;
        if (!word.starts_with("-")) return is_chromium_family(word);  // the application id
      }
    }
    return false;
  }
  return false;
}

std::optional<std::vector<std::string>> default_browser_command(const BrowserLookup& lookup,
                                                                const std::string& url) {
  auto printed = run_captured({"xdg-settings", "get", "default-web-browser"}, lookup.search_path,
                              MAX_SETTINGS_OUTPUT, SETTINGS_LIMIT);
  if (!printed) return std::nullopt;
  // Only the first line counts; without a line end, find gives npos and substr takes the whole
  // text.
  const std::string id(trimmed(std::string_view(*printed).substr(0, printed->find('\n'))));
  if (!is_entry_id(id)) return std::nullopt;
  const auto entry = read_entry(lookup, id);
  if (!entry) return std::nullopt;
  auto words = split_exec(entry->first.exec);
  if (!words) return std::nullopt;
  const std::vector<std::string> none;
  // Tested on the words before expansion, so a marker inside the address cannot affect the answer.
  const bool chromium = starts_chromium_family(*words, lookup.search_path);
  return expand_exec(*words, url, chromium ? WINDOW_ARGUMENTS : none, entry->first.name,
                     entry->first.icon, entry->second.string());
}

std::expected<std::vector<std::string>, std::string> launch_browser_window(
    const BrowserLookup& lookup, const std::string& url) {
  // A browser that cannot be started falls through to xdg-open, and its own error is dropped; the
  // caller sees only the error of xdg-open.
  if (auto command = default_browser_command(lookup, url)) {
    if (spawn_detached(*command, lookup.search_path)) return *command;
  }
  std::vector<std::string> fallback = {"xdg-open", url};
  if (auto started = spawn_detached(fallback, lookup.search_path); !started) {
    return std::unexpected(started.error());
  }
  return fallback;
}

}  // namespace nusk::platform

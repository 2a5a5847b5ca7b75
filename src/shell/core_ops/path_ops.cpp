// plugin:path — the shell's base folders on the XDG folders (the program's own folders are its
// data folder, $HOME/.nusk), and text operations on POSIX paths that touch no file.
#include <glib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/home.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"

namespace nusk::shell {

namespace {

namespace fs = std::filesystem;

// $NAME when it holds an absolute path (XDG ignores relative ones), else `fallback` under home.
std::optional<fs::path> xdg(const char* name, const fs::path& home, const char* fallback) {
  // An unset, empty or relative value takes the fallback: XDG_CACHE_HOME="cache" under /home/a
  // gives /home/a/.cache. The result therefore always holds a path.
  if (const char* set = std::getenv(name); set && *set == '/') return fs::path(set);
  return home / fallback;
}

// GLib owns the string it returns, so it is copied into a path and not freed. Null means that no
// such folder is set up, which is an empty result and not an error.
std::optional<fs::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return fs::path(dir);
}

// The folder called `name`, or none when this system has no such folder.
std::expected<std::optional<fs::path>, std::string> base_directory(std::string_view name) {
  // Home is looked up before the name, so without it even a name that does not need it, such as
  // "Temp", is an error. The two layers of the result differ: an error is an unknown home or name,
  // an empty value is a known name without a folder.
  const auto home = home_dir();
  if (!home) return std::unexpected("Could not determine home directory");
  const fs::path data = *home / ".nusk";
  // The lambdas capture nothing, so they fit plain function pointers; each takes home and the data
  // folder. Only the matching one runs, so the environment is read anew at each call.
  const std::pair<std::string_view, std::optional<fs::path> (*)(const fs::path&, const fs::path&)>
      TABLE[] = {
          {"Audio",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_MUSIC); }},
          {"Cache",
           [](const fs::path& h, const fs::path&) { return xdg("XDG_CACHE_HOME", h, ".cache"); }},
          {"Config",
           [](const fs::path& h, const fs::path&) { return xdg("XDG_CONFIG_HOME", h, ".config"); }},
          {"Data", [](const fs::path& h,
                      const fs::path&) { return xdg("XDG_DATA_HOME", h, ".local/share"); }},
          {"LocalData", [](const fs::path& h,
                           const fs::path&) { return xdg("XDG_DATA_HOME", h, ".local/share"); }},
          {"Desktop",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_DESKTOP); }},
          {"Document",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_DOCUMENTS); }},
          {"Download",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_DOWNLOAD); }},
          {"Picture",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_PICTURES); }},
          {"Public",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_PUBLIC_SHARE); }},
          {"Template",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_TEMPLATES); }},
          {"Video",
           [](const fs::path&, const fs::path&) { return special(G_USER_DIRECTORY_VIDEOS); }},
          {"Executable",
           [](const fs::path& h, const fs::path&) { return xdg("XDG_BIN_HOME", h, ".local/bin"); }},
          {"Font",
           [](const fs::path& h, const fs::path&) {
             // Dereferenced without a check because xdg falls back to a folder under home and
             // never answers empty.
             auto base = xdg("XDG_DATA_HOME", h, ".local/share");
             return std::optional<fs::path>(*base / "fonts");
           }},
          {"Home", [](const fs::path& h, const fs::path&) { return std::optional<fs::path>(h); }},
          {"Runtime",
           [](const fs::path&, const fs::path&) -> std::optional<fs::path> {
             // Unlike the other XDG folders this one has no fallback under home: without an
             // absolute value, resolve_directory refuses.
             if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set == '/')
               return fs::path(set);
             return std::nullopt;
           }},
          {"Temp", [](const fs::path&,
                      const fs::path&) { return std::optional<fs::path>(g_get_tmp_dir()); }},
          // The pages are built into the program: its resources lie beside the executable.
          {"Resource",
           [](const fs::path&, const fs::path&) -> std::optional<fs::path> {
             // With an error code passed in, a link that cannot be read gives an empty result
             // instead of a thrown exception.
             std::error_code error;
             auto exe = fs::read_symlink("/proc/self/exe", error);
             if (error) return std::nullopt;
             return exe.parent_path();
           }},
          {"AppCache",
           [](const fs::path&, const fs::path& d) { return std::optional<fs::path>(d); }},
          {"AppConfig",
           [](const fs::path&, const fs::path& d) { return std::optional<fs::path>(d); }},
          {"AppData",
           [](const fs::path&, const fs::path& d) { return std::optional<fs::path>(d); }},
          {"AppLocalData",
           [](const fs::path&, const fs::path& d) { return std::optional<fs::path>(d); }},
          {"AppLog", [](const fs::path&, const fs::path& d) { return std::optional<fs::path>(d); }},
      };
  // Names match exactly, case included: "audio" is unknown.
  for (const auto& [key, find] : TABLE) {
    if (key == name) return find(*home, data);
  }
  return std::unexpected("unknown base directory: " + std::string(name));
}

// Normalised without touching the file system: "." and "x/.." go, one "/" between parts, a
// trailing "/" dropped (except for the root); an empty path is ".".
std::string normal(const fs::path& path) {
  // "a/b/../" becomes "a/", then "a"; the size test keeps "/" whole. As the work is on text alone,
  // "link/.." drops "link" even where it is a symbolic link to another place.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

std::expected<std::vector<std::string>, std::string> paths_arg(const nlohmann::json& args) {
  // The key must be known to exist before args["paths"] is read, since indexing a const JSON
  // object by a missing key is undefined.
  if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()) {
    return std::unexpected("argument `paths` must be an array of strings");
  }
  std::vector<std::string> out;
  // One item that is not a string refuses the whole list. An empty list passes: resolve then
  // answers the current folder, and join answers ".".
  for (const auto& item : args["paths"]) {
    if (!item.is_string()) return std::unexpected("argument `paths` must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Runs `f` on the `path` argument and answers its text (or its refusal).
template <typename F>
void with_path(CoreCall& op, F f) {
  auto path = string_arg(op.args, "path");
  if (!path) return op.refuse(path.error());
  // Naming the type lets `f` return either a plain string, as normalize does, or a result that may
  // be a refusal.
  std::expected<std::string, std::string> answer = f(fs::path(*path));
  if (!answer) return op.refuse(answer.error());
  op.done(json_string(*answer));
}

// Handlers return nothing, so each path through one must end in a single refuse or done; `return
// op.refuse(...)` keeps a refused call from going on to answer again.
const CoreOp PATH_OPS[] = {
    {"resolve_directory",
     [](CoreCall& op) {
       auto name = string_arg(op.args, "directory");
       if (!name) return op.refuse(name.error());
       auto base = base_directory(*name);
       if (!base) return op.refuse(base.error());
       if (!*base) return op.refuse("this system has no " + *name + " folder");
       fs::path result = **base;
       if (has_arg(op.args, "path")) {
         auto rest = string_arg(op.args, "path");
         if (!rest) return op.refuse(rest.error());
         // Appending an absolute path would replace the base: with /home/a/.nusk, "/logs/x" has to
         // become "logs/x" to give /home/a/.nusk/logs/x.
         result /= fs::path(*rest).relative_path();  // a leading "/" keeps the base folder
       }
       op.done(json_string(normal(result)));
     }},
    {"resolve",
     [](CoreCall& op) {
       auto paths = paths_arg(op.args);
       if (!paths) return op.refuse(paths.error());
       std::error_code error;
       fs::path result = fs::current_path(error);
       if (error) return op.refuse("the current folder is unknown: " + error.message());
       // From /work, the parts "a", "/b", "../c" go through /work/a, /b and /b/../c, and the
       // answer is /c.
       for (const auto& part : *paths) result /= part;  // an absolute part starts anew
       op.done(json_string(normal(result)));
     }},
    {"normalize", [](CoreCall& op) { with_path(op, [](const fs::path& p) { return normal(p); }); }},
    {"join",
     [](CoreCall& op) {
       auto paths = paths_arg(op.args);
       if (!paths) return op.refuse(paths.error());
       // Only the first part that is not empty may make the result absolute; later ones lose their
       // leading "/". So "a", "/b", "..", "c" give a/b/../c, answered as a/c, where resolve would
       // start anew at "/b".
       fs::path result;
       for (const auto& part : *paths) {
         if (!part.empty())
           result = result.empty() ? fs::path(part) : result / fs::path(part).relative_path();
       }
       op.done(json_string(normal(result)));
     }},
    {"dirname",
     [](CoreCall& op) {
       with_path(op, [](const fs::path& p) -> std::expected<std::string, std::string> {
         // Normalised first because a trailing "/" would count as an empty last part: the parent
         // of "/a/b/" would be "/a/b" instead of "/a".
         const fs::path clean = normal(p);
         // The parent path of "/" is "/" itself, so the root needs its own test.
         if (clean == "/") return std::unexpected("the root folder has no parent");
         const fs::path parent = clean.parent_path();
         // A single relative name such as "a" has an empty parent, answered as the current folder.
         return parent.empty() ? std::string(".") : parent.string();
       });
     }},
    {"basename",
     [](CoreCall& op) {
       with_path(op, [&](const fs::path& p) -> std::expected<std::string, std::string> {
         // Normalising drops the trailing "/", so "/a/b/" gives "b" and not an empty name; the
         // root still gives an empty one and is refused below.
         std::string name = fs::path(normal(p)).filename().string();
         if (name.empty() || name == "." || name == "..") {
           return std::unexpected("the path has no file name: " + p.string());
         }
         if (has_arg(op.args, "ext")) {
           auto ext = string_arg(op.args, "ext");
           if (!ext) return std::unexpected(ext.error());
           // The suffix is compared as plain text, dot included: "a.txt" loses ".txt" to give "a",
           // but "txt" leaves "a.". The strict comparison keeps a name equal to the suffix, so the
           // answer is never empty.
           if (name.size() > ext->size() && name.ends_with(*ext))
             name.resize(name.size() - ext->size());
         }
         return name;
       });
     }},
    {"extname",
     [](CoreCall& op) {
       with_path(op, [](const fs::path& p) -> std::expected<std::string, std::string> {
         const std::string ext = fs::path(normal(p)).extension().string();
         // The extension comes with its dot, so a lone "." (from "a.") counts as none, as does a
         // name like ".bashrc". "a.tar.gz" answers "gz", the last part only.
         if (ext.size() < 2) return std::unexpected("the path has no extension: " + p.string());
         return ext.substr(1);
       });
     }},
    {"is_absolute",
     [](CoreCall& op) {
       auto path = string_arg(op.args, "path");
       if (!path) return op.refuse(path.error());
       // The words are already JSON text, so they are not passed through json_string, which would
       // make them strings.
       op.done(fs::path(*path).is_absolute() ? "true" : "false");
     }},
};

}  // namespace

// The span only views the table, which has static storage and so outlives every caller.
std::span<const CoreOp> path_ops() { return PATH_OPS; }

}  // namespace nusk::shell

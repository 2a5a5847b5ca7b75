// execute_code: runs a Python, JavaScript or shell snippet after the user agreed in the window.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "json/writer.hpp"
#include "records/text.hpp"
#include "tools/args.hpp"
#include "tools/code_exec.hpp"
#include "tools/process.hpp"
#include "tools/registry.hpp"
#include "tools/runtimes.hpp"

namespace nusk::tools {

namespace {

namespace fs = std::filesystem;

// The default and the maximum are also stated in the tool's parameter description below; change
// them together.
constexpr std::uint64_t DEFAULT_TIMEOUT_MS = 30000;
constexpr std::uint64_t MIN_TIMEOUT_MS = 1000;
constexpr std::uint64_t MAX_TIMEOUT_MS = 120000;
// 256 * 1024 bytes, the 256KB named in the truncation marker.
constexpr std::size_t RESULT_BYTES = 262144;
constexpr auto CONSENT_POLL = std::chrono::milliseconds(50);

// Takes a request out of the pending map. An id that is no longer there is no error, and a
// poisoned lock is passed over, since the caller is already returning an error of its own.
void withdraw(ConsentMap& consent, const std::string& id) {
  if (auto pending = consent.lock()) (*pending)->erase(id);
}

// Builds the event's JSON by hand to keep the member order. Every text goes through json::quote,
// so quotes and line breaks in the code cannot break the object. No dependencies give [], two give
// ["numpy","pandas"].
std::string consent_payload(const std::string& id, const std::string& language,
                            const std::string& code, const std::vector<std::string>& deps) {
  // The members in this order: request_id, language, code, dependencies.
  std::string deps_json = "[";
  for (std::size_t i = 0; i < deps.size(); ++i) deps_json += (i ? "," : "") + json::quote(deps[i]);
  deps_json += "]";
  return "{\"request_id\":" + json::quote(id) + ",\"language\":" + json::quote(language) +
         ",\"code\":" + json::quote(code) + ",\"dependencies\":" + deps_json + "}";
}

enum class Consent { Approved, Denied, Closed, Cancelled };

// Waits for the user in slices of CONSENT_POLL, so a stop request is noticed within about 50 ms.
// There is no deadline: timeout_ms does not count here. The future is looked at before the stop
// token, so an answer that is already there wins over a stop.
Consent wait_for_answer(std::future<bool>& answer, std::stop_token stop) {
  while (answer.wait_for(CONSENT_POLL) != std::future_status::ready) {
    if (stop.stop_requested()) return Consent::Cancelled;
  }
  try {
    // get() throws future_error when the promise was destroyed without a value, which is how a
    // dropped request shows up here.
    return answer.get() ? Consent::Approved : Consent::Denied;
  } catch (const std::future_error&) {
    return Consent::Closed;  // the sending end went away without an answer
  }
}

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Goes through arguments, consent, installation, script file, run and report in that order;
// nothing is installed, written or started before the user has agreed. Success and failure both
// come back as text for the model, so each early return is a complete answer.
std::string execute_code(const ToolContext& context, const nlohmann::json& args,
                         std::stop_token stop) {
  auto language_arg = string_arg(args, "language");
  if (!language_arg) return "Error: missing required parameter 'language'.";
  // Lowercased once, so that "Python" matches the comparisons below.
  const std::string language = lowercase_text(*language_arg);
  auto code = string_arg(args, "code");
  if (!code) return "Error: missing required parameter 'code'.";
  std::uint64_t timeout_ms = DEFAULT_TIMEOUT_MS;
  if (auto given = unsigned_arg(args, "timeout_ms")) {
    // 500 becomes 1000 and 600000 becomes 120000. A negative number or a string is no unsigned
    // argument and leaves the default of 30000.
    timeout_ms = std::clamp(*given, MIN_TIMEOUT_MS, MAX_TIMEOUT_MS);
  }
  std::vector<std::string> dependencies;
  if (const auto* given = member(args, "dependencies");
      given && given->is_array() && (language == "python" || language == "javascript")) {
    // Unusable items are dropped without an error: [" numpy ", 5, ""] leaves only "numpy". For
    // other languages the list stays empty, which the installation step relies on.
    for (const auto& item : *given) {
      if (!item.is_string()) continue;
      auto trimmed = trim_unicode_whitespace(item.get_ref<const std::string&>());
      if (!trimmed.empty()) dependencies.emplace_back(trimmed);
    }
  }
  // Without a window or a consent map nobody can be asked, so the call is refused rather than run
  // unasked.
  if (!context.app) return "Error: code execution requires a UI window for user consent.";
  if (!context.consent) return "Error: code execution consent not available in this context.";

  const std::string run_id = uuid_v4();
  std::promise<bool> channel;
  // The future has to be taken before the promise is moved into the map.
  auto answer = channel.get_future();
  {
    // The request is registered before the event goes out, so even an immediate answer finds its
    // entry. The block ends the lock before the wait; held any longer, it would keep the answering
    // side from the map.
    auto pending = context.consent->lock();
    if (!pending) return "Error: consent lock poisoned: " + pending.error();
    (*pending)->insert_or_assign(run_id, std::move(channel));
  }
  if (auto emitted = context.app->emit("code-exec-consent",
                                       consent_payload(run_id, language, *code, dependencies));
      !emitted) {
    // The window never heard of this request, so no answer will come to clear the entry.
    withdraw(*context.consent, run_id);
    return "Error: failed to emit consent event: " + emitted.error();
  }
  switch (wait_for_answer(answer, stop)) {
    case Consent::Cancelled:
      return "Error: code execution cancelled.";
    case Consent::Closed:
      withdraw(*context.consent, run_id);
      return "Error: consent channel closed (app shutting down?).";
    case Consent::Denied:
      return "Code execution denied by user.";
    case Consent::Approved:
      break;
  }

  std::string note;
  if (!dependencies.empty()) {
    // A non-empty list means python or javascript, so the other branch is surely javascript.
    // Installation can be stopped through the token, but its time does not count towards
    // timeout_ms.
    auto installed = language == "python" ? install_python_dependencies(dependencies, stop)
                                          : install_node_dependencies(dependencies, stop);
    if (!installed) {
      std::string list;
      for (const auto& d : dependencies) list += (list.empty() ? "" : ", ") + d;
      return "Error: failed to install dependencies (" + list + "):\n" + installed.error();
    }
    note = *installed;
  }
  auto spec = launch_spec(language);
  if (!spec) return spec.error();
  auto folder = prepare_run_folder(context.conversation_id, run_id);
  if (!folder) return folder.error();
  const std::string folder_text = utf8_lossy(folder->native());
  // Linking comes before the snapshot, so whatever it adds to the folder is not reported as
  // created by the script.
  if (language == "javascript") link_node_modules(*folder);
  // Taken before the script is written: the files found here are those of earlier runs, and the
  // script itself is not among them.
  const auto before = snapshot_files(*folder);
  const std::string script_text = language == "python" ? strip_script_metadata(*code) : *code;
  const fs::path script = *folder / script_file_name(run_id, spec->extension);
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << script_text;
    // Closed before the check because buffered text may reach the disk only now, so a full disk
    // can first show here. The interpreter also needs the finished file.
    out.close();
    if (!out) {
      return "Error: failed to write script file: " +
             std::error_code(errno, std::generic_category()).message();
    }
  }
  ProcessSpec process{spec->program, spec->leading_args, spec->env, *folder};
  // The script path follows the leading arguments of the launch spec.
  process.args.push_back(script.string());
  auto result = run_process(process, std::chrono::milliseconds(timeout_ms), stop);

  // Compares the folder with the earlier snapshot by path only. With a.csv there before and a.csv,
  // plot.png and the script there after, created is plot.png and reused is a.csv, even if the run
  // rewrote a.csv. This is done before the failure check because the timeout answer lists created
  // files too.
  std::vector<fs::path> created, reused(before.begin(), before.end());
  for (const auto& path : snapshot_files(*folder)) {
    if (!before.contains(path) && path != script) created.push_back(path);
  }
  // Sorted so that the listings do not depend on the order in which the snapshot yields its paths.
  created = sorted(std::move(created));
  reused = sorted(std::move(reused));

  // Only a run without an exit code ends here. A script that exits with an error goes on below and
  // is reported with its code and output.
  if (!result) {
    switch (result.error().kind) {
      case ProcessFailure::NotFound:
        return "Error: '" + spec->program + "' not found on this system. Please install " +
               runtime_display_name(language) +
               " and ensure it is on your PATH.\n\nArtifact directory (script preserved): " +
               folder_text;
      case ProcessFailure::Spawn:
        return "Error: failed to spawn process: " + result.error().message +
               "\n\nArtifact directory: " + folder_text;
      // Files finished before the kill may still be of use, so they are listed.
      case ProcessFailure::TimedOut:
        return "Error: execution timed out after " + std::to_string(timeout_ms) +
               "ms. The process was killed.\n\nArtifact directory: " + folder_text +
               format_file_listing("Files created during execution", *folder, created);
      case ProcessFailure::Cancelled:
        return "Error: execution cancelled. The process was killed.\n\nArtifact directory: " +
               folder_text;
      case ProcessFailure::Wait:
        return "Error: process failed: " + result.error().message +
               "\n\nArtifact directory: " + folder_text;
    }
  }
  // Copied into a string within this statement, because the decoded text being trimmed is a
  // temporary that ends with it.
  const std::string out(trim_unicode_whitespace(utf8_lossy(result->out)));
  const std::string err(trim_unicode_whitespace(utf8_lossy(result->err)));
  std::string text = "[exit code: " + std::to_string(result->exit_code) + "]";
  if (!out.empty()) text += "\n\n" + out;
  if (!err.empty()) text += "\n\n--- stderr ---\n" + err;
  if (out.empty() && err.empty()) text += "\n\n(no output)";
  // A script may print an import error it has handled and still succeed, so the hint is given only
  // for a non-zero exit.
  if (result->exit_code != 0) {
    if (auto hint = missing_package_hint(err)) text += "\n\n" + *hint;
  }
  if (!note.empty()) text += "\n\n" + note;
  text += "\n\nArtifact directory: " + folder_text;
  text += format_file_listing("Files created during execution", *folder, created);
  text += format_file_listing("Reusable files from earlier runs in this chat", *folder, reused);
  // The limit covers the whole answer, listings included, and the marker is added on top of it.
  if (text.size() > RESULT_BYTES) {
    text = std::string(utf8_prefix_bytes(text, RESULT_BYTES)) + "\n\n[output truncated at 256KB]";
  }
  return text;
}

// The name after `prefix` up to the next apostrophe, when the line starts with `prefix`.
std::optional<std::string_view> quoted_after(std::string_view line, std::string_view prefix) {
  // The prefix includes the opening apostrophe, so the rest begins with the name. Without a
  // closing apostrophe there is no result.
  if (!line.starts_with(prefix)) return std::nullopt;
  auto rest = line.substr(prefix.size());
  auto end = rest.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace

// Looks for an interpreter's complaint about a missing package and words a retry with it as a
// dependency. Python's messages are sought in all lines before Node's, and the first match wins.
std::optional<std::string> missing_package_hint(std::string_view error_text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The last line ends at the text's size, which moves start past it and ends the loop; an empty
  // text gives one empty line. Trimming lets indented lines and those ending in a carriage return
  // match the prefixes.
  while (start <= error_text.size()) {
    auto end = error_text.find('\n', start);
    if (end == std::string_view::npos) end = error_text.size();
    lines.push_back(trim_unicode_whitespace(error_text.substr(start, end - start)));
    start = end + 1;
  }
  for (auto line : lines) {
    for (auto prefix :
         {"ModuleNotFoundError: No module named '", "ImportError: No module named '"}) {
      if (auto name = quoted_after(line, prefix)) {
        // The top-level name is what gets suggested: "sklearn.linear_model" gives "sklearn".
        // Without a dot the whole name is kept.
        auto module = std::string(name->substr(0, name->find('.')));
        return "HINT: import failed because `" + module +
               "` is not available. Retry the same execute_code call with `dependencies: [\"" +
               module + "\"]` (add any other non-stdlib imports from the script too).";
      }
    }
  }
  for (auto line : lines) {
    for (auto prefix :
         {"Error: Cannot find module '", "Cannot find module '", "Cannot find package '"}) {
      auto name = quoted_after(line, prefix);
      // Relative and absolute paths, and names with a colon such as "node:fs" or a drive letter,
      // are not packages to install, so the search goes on.
      if (!name || name->starts_with('.') || name->starts_with('/') ||
          name->find(':') != std::string_view::npos) {
        continue;
      }
      return "HINT: `require`/`import` failed because `" + std::string(*name) +
             "` is not installed. Retry the same execute_code call with `dependencies: [\"" +
             std::string(*name) + "\"]` (add any other non-stdlib imports from the script too).";
    }
  }
  return std::nullopt;
}

// Offers the tool to the registry with execute_code as its handler. The parameter names must match
// the keys read there, which checks the required ones again itself.
std::vector<ToolDefinition> code_exec_tool_definitions() {
  using P = ParamType;
  return {{"execute_code",
           "Run a python, javascript, or shell snippet on the user's machine. Returns "
           "stdout/stderr plus the artifact directory where the script and any files it creates "
           "are stored. The UI handles user consent \u2014 do not ask for permission in chat, "
           "just call. Put non-stdlib package names (e.g. matplotlib, numpy, requests, axios) in "
           "`dependencies`; the tool installs them into a shared environment and they stay "
           "available across later calls in the same chat. Write clean code \u2014 imports and "
           "logic only, no install commands or metadata headers.",
           {{"language", "Language: \"python\", \"javascript\", \"bash\" (or \"shell\")", P::String,
             true},
            {"code", "The code to execute", P::String, true},
            {"dependencies",
             "Optional list of packages the script imports beyond the stdlib. For python these are "
             "pip-style specifiers (e.g. [\"matplotlib\", \"numpy>=2\"]); for javascript these are "
             "npm package names. Ignored for bash/shell.",
             P::Array, false},
            {"timeout_ms", "Max execution time in milliseconds (default 30000, max 120000)",
             P::Integer, false}},
           execute_code}};
}

}  // namespace nusk::tools

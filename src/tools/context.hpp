// What every tool executor receives besides its arguments. The chat loop builds one per run and
// lends it to every call of that run; all members are read-only there.
#pragma once

#include <expected>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "config/app_config.hpp"
#include "shell/app_handle.hpp"

namespace nusk {
class IndexDb;
}

namespace nusk::tools {

class GraphStore;

// Pending code-run consents, the content of CodeConsentState: request id to the one-shot
// channel that carries the user's answer (true: run it).
using ConsentMap = Guarded<std::map<std::string, std::promise<bool>>>;

struct ToolContext {
  std::shared_ptr<IndexDb> db;           // the conversation index; null when it is not open
  AppConfig config;                      // as loaded at the start of the run
  std::shared_ptr<const GraphStore> kg;  // the knowledge graph's queries; null when absent
  std::optional<shell::AppHandle> app;   // for events; absent outside the window
  std::shared_ptr<ConsentMap> consent;   // absent outside the window
  std::optional<std::string> conversation_id;
};

}  // namespace nusk::tools

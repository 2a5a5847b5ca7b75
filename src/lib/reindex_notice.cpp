#include "lib/reindex_notice.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <utility>

#include "common/logging.hpp"
#include "records/events.hpp"
#include "vault/reindex.hpp"

namespace nusk::lib {

void ReindexNotice::begin() { notice_.raise("{}"); }

void ReindexNotice::finish(bool ok) {
  notice_.lower(std::pair<std::string, std::string>(EVENT_VAULT_REINDEXED,
                                                    ok ? R"({"ok":true})" : R"({"ok":false})"));
}

void startup_reindex(IndexDb& db, ReindexNotice& notice) {
  auto done = reindex_vault(db);
  if (done) {
    logger("nusk_lib")->info("Startup reindex: {}", *done);
  } else {
    const std::string text = "Startup reindex failed: " + done.error();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  notice.finish(done.has_value());
}

}  // namespace nusk::lib

#include "lib/index_repair.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "common/logging.hpp"
#include "common/thread.hpp"
#include "db/index_db.hpp"
#include "lib/reindex_notice.hpp"
#include "state/window_status.hpp"
#include "vault/reindex.hpp"

namespace nusk::lib {

namespace {

// Said once in the log (and on standard error, like start-up's other store failures) and on the
// Vault page.
void tell(const std::string& text) {
  logger("nusk_lib::db")->warn("{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  set_index_notice(text);
}

// Replaces the file; the notice names the kept copy. False when no new file could be made.
bool replace_damaged(IndexDb& db, const std::string& why) {
  auto moved = db.replace_file();
  if (!moved) {
    tell("The index is damaged (" + why + ") and could not be replaced: " + moved.error());
    return false;
  }
  tell("The index was damaged (" + why + "); it was moved to " + moved->filename().string() +
       " in the data folder and a new index is being filled from the vault");
  return true;
}

// Why the file must be replaced, or none when it need not: the checks made on a copy of it
// (check_index), so the index stays open to captures meanwhile. A search table found damaged in a
// sound file is made anew from the message rows in steps (said once), and checked again.
std::optional<std::string> damage_past_repair(IndexDb& db) {
  const auto log = logger("nusk_lib::db");
  auto found = check_index(db);
  if (!found) {
    if (is_damage_error(found.error())) return found.error();
    log->warn("{}", found.error());
    return std::nullopt;
  }
  if (!found->file) {
    if (is_damage_error(found->file.error())) return found->file.error();
    log->warn("Failed to check the index: {}", found->file.error());
  } else if (*found->file != "ok") {
    return *found->file;
  }
  if (!found->search) return std::nullopt;
  if (!is_damage_error(*found->search)) {
    log->warn("Failed to check the search index: {}", *found->search);
    return std::nullopt;
  }
  log->warn("The search index is damaged ({}); making it anew from the messages", *found->search);
  auto health = rebuild_search_table(db);
  if (!health) {
    log->warn("{}", health.error());
    return std::nullopt;
  }
  if (*health == SearchHealth::damaged) return "its search table could not be made anew";
  auto again = check_index(db);
  if (again && again->search && is_damage_error(*again->search)) {
    return "its search table could not be made anew";
  }
  tell("The search index was damaged; it was made anew from the index's messages");
  return std::nullopt;
}

}  // namespace

std::mutex& index_repair_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool check_index_at_start(IndexDb& db) {
  auto why = damage_past_repair(db);
  return why && replace_damaged(db, *why);
}

void repair_index(IndexDb& db, ReindexNotice& notice) {
  std::lock_guard lock(index_repair_mutex());
  db.set_rebuilding(true);
  if (auto why = damage_past_repair(db); why && replace_damaged(db, *why)) {
    set_vault_reindexing(true);
    auto done = reindex_vault_report(db);
    if (done) {
      logger("nusk_lib")->info("Reindex after damage: {}", reindex_text(*done));
    } else {
      logger("nusk_lib")->error("Reindex after damage failed: {}", done.error());
    }
    notice.finish(done.has_value(), done ? done->skipped.size() : 0);
  }
  db.set_rebuilding(false);
  db.damage_handled();
}

void watch_index_damage(const std::shared_ptr<IndexDb>& db,
                        const std::shared_ptr<ReindexNotice>& notice) {
  db->on_damage([weak = std::weak_ptr<IndexDb>(db), notice] {
    auto started = spawn_detached(
        [weak, notice] {
          if (auto held = weak.lock()) repair_index(*held, *notice);
        },
        DEFAULT_STACK_SIZE, "index-repair");
    if (!started) {
      logger("nusk_lib::db")->error("Could not start the index repair: {}", started.error());
      if (auto held = weak.lock()) held->damage_handled();
    }
  });
}

}  // namespace nusk::lib

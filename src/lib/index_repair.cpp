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

// "ok", or the first finding of PRAGMA quick_check: the b-trees of the whole file.
std::expected<std::string, std::string> quick_check(IndexDb& db) {
  return db.locked([](sql::Connection& conn) -> std::expected<std::string, std::string> {
    auto stmt = sql::Statement::prepare(conn, "PRAGMA quick_check(1);");
    if (!stmt) return std::unexpected(stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sql::Step::done) return std::string("ok");
    return stmt->text(0);
  });
}

// The full-text table checked and, when damaged, made anew (said once); then the whole file's
// b-trees. Why the file must be replaced, or none when it need not.
std::optional<std::string> damage_past_repair(IndexDb& db) {
  const auto log = logger("nusk_lib::db");
  auto health = check_search_table(db);
  if (!health) {
    if (is_damage_error(health.error())) return health.error();
    log->warn("{}", health.error());
    return std::nullopt;
  }
  if (*health == SearchHealth::damaged) return "its search table could not be made anew";
  if (*health == SearchHealth::rebuilt) {
    tell("The search index was damaged; it was made anew from the index's messages");
  }
  auto checked = quick_check(db);
  if (!checked) {
    if (is_damage_error(checked.error())) return checked.error();
    log->warn("Failed to check the index: {}", checked.error());
    return std::nullopt;
  }
  if (*checked != "ok") return *checked;
  return std::nullopt;
}

}  // namespace

std::mutex& index_repair_mutex() {
  static std::mutex mutex;
  return mutex;
}

void check_index_at_start(IndexDb& db) {
  if (auto why = damage_past_repair(db)) (void)replace_damaged(db, *why);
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

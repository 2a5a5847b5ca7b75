#include "lib/index_repair.hpp"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "common/logging.hpp"
#include "common/thread.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "lib/reindex_notice.hpp"
#include "state/window_status.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"

namespace nusk::lib {

namespace {

// Said once in the log and on standard error, like start-up's other store failures.
void say(const std::string& text) {
  logger("nusk_lib::db")->warn("{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The Vault page's notice changed: told to the window when one is attached.
void told(ReindexNotice* notice) {
  if (notice) notice->tell_index_notice();
}

// Replaces the file; the notice names the kept copy and says the new index is being filled until
// end_index_notice(). False when no new file could be made.
bool replace_damaged(IndexDb& db, const std::string& why, ReindexNotice* notice) {
  auto moved = db.replace_file();
  if (!moved) {
    const std::string text =
        "The index is damaged (" + why + ") and could not be replaced: " + moved.error();
    say(text);
    set_index_notice(text);
    told(notice);
    return false;
  }
  const std::string done = "The index was damaged (" + why + "); it was moved to " +
                           moved->filename().string() + " in the data folder and a new index";
  say(done + " is being filled from the vault");
  begin_index_notice(done + " is being filled from the vault", done + " was filled from the vault");
  told(notice);
  return true;
}

// Why the file must be replaced, or none when it need not: the checks made on a copy of it
// (check_index), so the index stays open to captures meanwhile. A search table found damaged, or
// that cannot be checked, in a sound file is made anew from the message rows in steps (the notice
// says so while it lasts and after), and checked again.
std::optional<std::string> damage_past_repair(IndexDb& db, ReindexNotice* notice) {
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
  // Whatever stops the check but a want of room, memory or a lock (a shadow table dropped gives
  // "SQL logic error") counts as damage.
  if (is_resource_error(*found->search)) {
    log->warn("Failed to check the search index: {}", *found->search);
    return std::nullopt;
  }
  const std::string finding = *found->search;
  const std::string what =
      "The search index was damaged or could not be checked (" + finding + "); it ";
  say(what + "is being made anew from the index's messages");
  begin_index_notice(what + "is being made anew from the index's messages",
                     what + "was made anew from the index's messages");
  told(notice);
  auto health = rebuild_search_table(db);
  std::optional<std::string> past;
  if (!health) {
    log->warn("{}", health.error());
  } else if (*health == SearchHealth::damaged) {
    past = "its search table (" + finding + ") could not be made anew";
  } else if (auto again = check_index(db);
             again && again->search && !is_resource_error(*again->search)) {
    past = "its search table (" + *again->search + ") could not be made anew";
  }
  if (!health) {
    set_index_notice(what + "could not be made anew: " + health.error());
  } else {
    end_index_notice();
  }
  if (!past) told(notice);
  return past;
}

// Indexes the captures the index could not take (index_unindexed_captures) in the data folder's
// vault.
void index_missed_captures(IndexDb& db) {
  if (!db.has_unindexed()) return;
  auto vault = vault_dir();
  if (!vault) return;
  const std::size_t done = index_unindexed_captures(db, *vault);
  if (done > 0) {
    logger("nusk_lib::db")->info("Indexed {} capture(s) the index could not take", done);
  }
}

}  // namespace

std::mutex& index_repair_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool check_index_at_start(IndexDb& db, ReindexNotice* notice) {
  auto why = damage_past_repair(db, notice);
  return why && replace_damaged(db, *why, notice);
}

void repair_index(IndexDb& db, ReindexNotice& notice) {
  std::lock_guard lock(index_repair_mutex());
  // A repair asked for only by captures that met a want of room or a lock checks nothing: it
  // indexes their files.
  if (db.take_suspicion() || !db.has_unindexed()) {
    db.set_repair(IndexDb::Repair::checking);
    if (auto why = damage_past_repair(db, &notice); why && replace_damaged(db, *why, &notice)) {
      db.set_repair(IndexDb::Repair::whole);
      set_vault_reindexing(true);
      notice.tell_reindexing();  // the list fills again
      auto done = reindex_vault_report(db);
      if (done) {
        logger("nusk_lib")->info("Reindex after damage: {}", reindex_text(*done));
      } else {
        logger("nusk_lib")->error("Reindex after damage failed: {}", done.error());
      }
      end_index_notice();
      notice.finish(done.has_value(), done ? done->skipped.size() : 0);
    }
    db.set_repair(IndexDb::Repair::none);
  }
  index_missed_captures(db);
  db.damage_handled();
  // A capture that met the index while this repair ran asked in vain: asked again.
  if (db.unindexed_grown()) db.request_repair(false);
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

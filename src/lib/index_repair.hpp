// Keeping a damaged index.db from standing between the user and capture. The index is only a copy
// of the vault: a damaged full-text table is made anew from the message rows, and an index past
// that is moved aside and filled anew from the vault. The window hears of it once (the
// window status's index notice, shown on the Vault page), and the log says it.
#pragma once

#include <memory>
#include <mutex>

namespace nusk {
class IndexDb;
}

namespace nusk::lib {

class ReindexNotice;

// Held for the whole of the start-up re-index and of every repair, so that never two of them run
// at once.
std::mutex& index_repair_mutex();

// The start-up check, beside the re-index: the file's b-trees (PRAGMA quick_check) and the
// full-text table (FTS5's integrity-check), both read from a copy (check_index), so captures never
// wait for them; a full-text table in a sound file that is damaged, or cannot be checked, is made
// anew in steps. When the file is past repair it is replaced (IndexDb::replace_file) and true is
// given: the caller fills it again. What is done goes into the window status's notice (what is
// under way, until end_index_notice() makes it what was done; told through `notice` when given),
// the log and standard error. REQUIRES index_repair_mutex().
bool check_index_at_start(IndexDb& db, ReindexNotice* notice = nullptr);

// The repair after damage met at run time, as the damage hook runs it on a thread of its own:
// the same checks, and a replaced file filled from the vault (its end told through `notice`);
// searches answer IndexDb::repair_text meanwhile. Then the captures that the index could not
// take are indexed (index_unindexed_captures). A repair asked for only by captures that met a
// want of room or a lock (IndexDb::request_repair(false)) does only that. Takes
// index_repair_mutex().
void repair_index(IndexDb& db, ReindexNotice& notice);

// The repair after damage met at run time, as the damage hook runs it on a thread of its own:
// the same checks, and a replaced file filled from the vault (its end told through `notice`);
// searches answer IndexDb::repair_text meanwhile. Then the captures that the index could not
// take are indexed (index_unindexed_captures). A repair asked for only by captures that met a
// want of room or a lock (IndexDb::request_repair(false)) does only that. Takes
// index_repair_mutex().
void repair_index(IndexDb& db, ReindexNotice& notice);

// Sets the damage hook of `db` to start repair_index on a detached thread. The hook holds the
// index weakly.
void watch_index_damage(const std::shared_ptr<IndexDb>& db,
                        const std::shared_ptr<ReindexNotice>& notice);

}  // namespace nusk::lib

#include "vault/reindex.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_stamp.hpp"
#include "common/listing.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/ingest.hpp"
#include "records/vault.hpp"
#include "vault/body.hpp"
#include "vault/conversation_file.hpp"
#include "vault/front_matter.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/save.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"
#include "vault/vault_tree.hpp"

namespace nusk {
namespace {

constexpr int MOVE_ASIDE_TRIES = 100;
constexpr std::size_t BATCH_FILES = 256;
constexpr auto BATCH_TIME = std::chrono::milliseconds(50);
// A batch that a capture (or any other task) waits for ends after this long instead.
constexpr auto BATCH_TIME_WANTED = std::chrono::milliseconds(10);
constexpr std::size_t CLAIM_FILES = 128;  // files read between two records of their claims
// The texts the scan read are kept for their indexing up to this many bytes in all; the rest are
// read again then.
constexpr std::uint64_t KEPT_TEXT_BYTES = 32u << 20;

// One readable conversation file and the id it will be indexed under.
struct Candidate {
  const VaultTreeNode* folder = nullptr;
  const VaultTreeNode* file = nullptr;
  std::string claimed;  // the front matter's id, else the file name
  std::optional<SysNanos> synced;
  FileStamp stamp;                    // as the file was found (read, or listed when not read)
  std::optional<std::uint64_t> rank;  // writer_rank of the file
  std::string id;                     // decided: `claimed`, or a name of its own
  bool aside = false;     // an older copy of its conversation, moved out of the vault's way
  bool earlier = false;   // the earlier file of a capture the index could not take: removed
  std::string kept_path;  // when aside: the file kept for the conversation
  // Not read: its stamp is the one the index holds with these rows' hash, so its bytes are
  // those the rows were read from, and its claim the id they stand under. `synced` and `rank`
  // are then unknown; they are read when another file claims the same id.
  std::optional<std::string> known_hash;
  std::string hash;                 // of the text read, when read
  std::optional<std::string> text;  // the text read, while KEPT_TEXT_BYTES allow
};

// Where the file lies among the names the writer gives the conversation its front matter
// describes (its title and date, in its platform's folder): 1 at "<date>_<slug>.md", n at
// "<date>_<slug>_<n>.md", none anywhere else. A date the front matter does not give is taken
// from the name.
std::optional<std::uint64_t> writer_rank(const FrontMatter& fm, std::string_view folder,
                                         std::string_view name) {
  if (fm.platform && *fm.platform != folder) return std::nullopt;
  const std::string stem = date_prefix(fm.created_at, utf8_prefix_bytes(name, 10)) + "_" +
                           title_slug(fm.title.value_or(""));
  if (!name.starts_with(stem) || !name.ends_with(".md")) return std::nullopt;
  std::string_view rest = name.substr(stem.size(), name.size() - stem.size() - 3);
  if (rest.empty()) return 1;
  if (rest.size() < 2 || rest.size() > 19 || rest[0] != '_') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n >= 2 ? std::optional<std::uint64_t>(n) : std::nullopt;
}

// True when `a` lies nearer to the writer's first name than `b` (a file at no writer's name
// is farthest).
bool placed_nearer(const Candidate& a, const Candidate& b) {
  return a.rank && (!b.rank || *a.rank < *b.rank);
}

// True when `a` is a later capture than `b`: by its written time of writing when both files
// have one and they differ, else by modification time.
bool is_later(const Candidate& a, const Candidate& b) {
  if (a.synced && b.synced && *a.synced != *b.synced) return *a.synced > *b.synced;
  return a.stamp.modified_ns > b.stamp.modified_ns;
}

// Renames `path` to "<name>.superseded" (or "-2", "-3", ... after it) in its folder, never over
// an existing file; that name is no conversation file, so the vault keeps the file but neither
// lists nor indexes it. The folder is opened from the vault without following a link and the
// rename made inside it. The new path, or none when no free name was found or renaming failed.
std::optional<std::string> move_aside(const std::string& path,
                                      const std::filesystem::path& vault_root) {
  auto place = open_vault_place(path, vault_root);
  if (!place) {
    logger("nusk_lib::vault")->warn("Could not move {} aside: {}", path, place.error());
    return std::nullopt;
  }
  const int folder = place->folder.descriptor();
  for (int n = 1; n <= MOVE_ASIDE_TRIES; ++n) {
    const std::string suffix = ".superseded" + (n == 1 ? "" : "-" + std::to_string(n));
    const std::string target = place->name + suffix;
    if (::renameat2(folder, place->name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
      return path + suffix;
    }
    if (errno != EEXIST) {
      logger("nusk_lib::vault")->warn("Could not move {} aside: {}", path, std::strerror(errno));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Decides which file stands for each conversation id that several files claim. A file that a
// capture wrote while the index could not take it (`captured`) keeps its id, and the others that
// are not later captures are its earlier files, removed as the capture would have removed them.
// Else the file the index held for the id keeps it (its place agrees); without one, the file
// nearest to the name the writer gives the conversation does, and of equally near ones the latest
// capture. A later capture than the kept one that is farther from the writer's name, or not the
// index's file, is not believed (a file may claim any id): it becomes a conversation of its own,
// named by its path in the vault. Every other file is an older copy of the conversation (a crash
// between writing a new file and removing the old one leaves one) and is marked to be moved aside.
void resolve_claims(std::vector<Candidate>& candidates,
                    const std::map<std::string, std::string>& places,
                    const std::map<std::string, std::string>& captured) {
  std::map<std::string, std::vector<Candidate*>> by_id;
  for (auto& c : candidates) by_id[c.claimed].push_back(&c);
  const auto log = logger("nusk_lib::vault");
  for (auto& [id, claims] : by_id) {
    if (claims.size() < 2) continue;
    Candidate* kept = nullptr;
    const auto capture = captured.find(id);
    for (auto* c : claims) {
      if (capture != captured.end() && capture->second == *c->file->path) {
        kept = c;
        break;
      }
      const auto place = places.find(*c->file->path);
      if (place != places.end() && place->second == id) kept = c;
    }
    const bool by_capture =
        kept && capture != captured.end() && capture->second == *kept->file->path;
    const bool placed = kept != nullptr;
    if (!placed) {
      kept = claims.front();
      for (auto* c : claims) {
        if (placed_nearer(*c, *kept) || (!placed_nearer(*kept, *c) && is_later(*c, *kept))) {
          kept = c;
        }
      }
    }
    for (auto* c : claims) {
      if (c == kept) continue;
      const std::string& path = *c->file->path;
      if ((placed || placed_nearer(*kept, *c)) && is_later(*c, *kept)) {
        c->id = c->folder->name + "/" + c->file->name;
        log->warn("{} claims conversation {} of {}; indexed as a conversation of its own, {}", path,
                  id, *kept->file->path, c->id);
        continue;
      }
      (by_capture ? c->earlier : c->aside) = true;
      c->kept_path = *kept->file->path;
    }
  }
}

// Moves the older copy `c` aside, saying which file keeps its conversation.
void set_aside(const Candidate& c, const std::filesystem::path& vault_root) {
  const std::string& path = *c.file->path;
  const auto moved = move_aside(path, vault_root);
  logger("nusk_lib::vault")
      ->warn("Conversation {} has two files, {} and {}; keeping {}, {}", c.claimed, path,
             c.kept_path, c.kept_path,
             moved ? "the other moved aside to " + *moved : std::string("the other left"));
}

// The file `path` read through one descriptor, with what fstat gave for it then.
struct ReadFile {
  std::string text;
  FileStamp stamp;
};

std::expected<ReadFile, std::string> read_stamped(const std::string& path,
                                                  const std::filesystem::path& vault_root) {
  auto opened = open_vault_file(path, vault_root);
  if (!opened) return std::unexpected(opened.error());
  auto text = read_opened_vault_text(*opened);
  if (!text) return std::unexpected(text.error());
  return ReadFile{std::move(*text), opened->stamp()};
}

// Reads the file of `c`: its claim, time of writing and place among the writer's names from its
// front matter, its stamp and hash, and its text while `kept_bytes` stay within KEPT_TEXT_BYTES.
std::expected<void, std::string> read_candidate(Candidate& c,
                                                const std::filesystem::path& vault_root,
                                                std::uint64_t& kept_bytes) {
  auto file = read_stamped(*c.file->path, vault_root);
  if (!file) return std::unexpected(file.error());
  const FrontMatter fm = parse_front_matter(file->text);
  c.claimed = fm.id ? *fm.id : c.file->name;
  c.synced.reset();
  if (fm.synced) {
    if (auto synced = parse_rfc3339(*fm.synced)) c.synced = synced->utc;
  }
  c.rank = writer_rank(fm, c.folder->name, c.file->name);
  c.stamp = file->stamp;
  c.known_hash.reset();
  c.hash = compute_content_hash(file->text);
  c.text.reset();
  if (kept_bytes + file->text.size() <= KEPT_TEXT_BYTES) {
    kept_bytes += file->text.size();
    c.text = std::move(file->text);
  }
  return {};
}

// Reads the files left unread whose claim another file shares: the choice between them needs
// what their front matter says. The number read.
std::size_t read_shared_claims(std::vector<Candidate>& candidates,
                               const std::filesystem::path& vault_root, std::uint64_t& kept_bytes) {
  std::map<std::string_view, std::size_t> claims;
  for (const auto& c : candidates) ++claims[c.claimed];
  std::vector<Candidate*> unread;
  for (auto& c : candidates) {
    if (c.known_hash && claims[c.claimed] > 1) unread.push_back(&c);
  }
  std::size_t done = 0;
  for (Candidate* c : unread) {
    if (auto read = read_candidate(*c, vault_root, kept_bytes); read) {
      c->id = c->claimed;
      ++done;
    } else {
      // Gone or unreadable since the listing: its indexing reads it again and says why.
      logger("nusk_lib::vault")
          ->warn("Could not read vault file {}: {}", *c->file->path, read.error());
    }
  }
  return done;
}

enum class Indexed { unchanged, written, failed, refused };

// Indexes the file of `c` as it is now, unless the index holds it as it is (same path, content
// hash, size and modification time: the rows are those its rewrite would give). `failed`, with
// a warning, when it cannot be read or its rows cannot be written (the index then holds the
// conversation as before); `refused`, with a warning naming it, when it holds more messages than
// the bound: it cannot be opened, so the rows it had must go.
Indexed index_candidate(IndexBatch& batch, Candidate& c, const std::filesystem::path& vault_root) {
  const auto log = logger("nusk_lib::vault");
  // A file left unread: its rows are whole unless something took some since.
  if (c.known_hash && batch.holds(c.id, *c.file->path, *c.known_hash, c.stamp)) {
    return Indexed::unchanged;
  }
  // The text the scan kept goes with the hash taken of it; a file read anew is hashed anew.
  const bool kept = c.text.has_value();
  std::expected<ReadFile, std::string> file =
      kept ? ReadFile{*std::exchange(c.text, std::nullopt), c.stamp}
           : read_stamped(*c.file->path, vault_root);
  if (!file) {
    log->warn("Skipping vault file {}: Failed to read file: {}", *c.file->path, file.error());
    return Indexed::failed;
  }
  if (auto refused = too_many_messages(file->text)) {
    log->warn("Skipping vault file {}: {}; its conversation is left out of the index",
              *c.file->path, *refused);
    return Indexed::refused;
  }
  const std::string hash = kept ? c.hash : compute_content_hash(file->text);
  if (batch.holds(c.id, *c.file->path, hash, file->stamp)) return Indexed::unchanged;
  IngestPayload payload =
      read_conversation_file(std::move(file->text), c.folder->name, c.file->name);
  payload.conversation_id = c.id;
  if (auto r = batch.write(payload, *c.file->path, hash, file->stamp); !r) {
    log->warn("Skipping vault file {}: {}", *c.file->path, r.error());
    return Indexed::failed;
  }
  return Indexed::written;
}

// True when the batch begun at `began` has run its time: BATCH_TIME, or BATCH_TIME_WANTED once
// another task waits for the vault or the index. A capture so waits for about one batch of its
// own length, while a run that nobody waits for keeps its longer batches and fewer commits.
bool batch_done(std::chrono::steady_clock::time_point began, const IndexDb& db) {
  const auto spent = std::chrono::steady_clock::now() - began;
  if (spent > BATCH_TIME) return true;
  return spent > BATCH_TIME_WANTED && (vault_files_mutex().waiting() > 0 || db.lock_waiters() > 0);
}

// Records the files read since the last call for the captures meanwhile, each under the id it
// claims unless an earlier one claimed it (the claims are resolved once all are read).
void claim_read(CaptureWatch& captures, const std::vector<Candidate>& candidates,
                std::size_t& claimed) {
  std::lock_guard lock(vault_files_mutex());
  for (; claimed < candidates.size(); ++claimed) {
    const auto& c = candidates[claimed];
    captures.claim_first(c.claimed, *c.file->path);
  }
}

}  // namespace

std::expected<ReindexReport, std::string> reindex_vault_report(
    IndexDb& db, const std::filesystem::path& vault_root,
    const std::function<void(std::size_t)>& after_each) {
  // Open before the first look at the vault: every capture from here on is seen.
  CaptureWatch captures(&db);
  // The files of captures that the index could not take: they stand for their conversations.
  std::map<std::string, std::string> captured;
  {
    std::lock_guard lock(vault_files_mutex());
    captured = db.take_unindexed();
  }
  // Given back for the next repair when this run ends early.
  const auto give_back = [&] {
    for (const auto& [id, path] : captured) db.keep_unindexed(id, path);
  };
  // Where the index put each conversation: the place a file's claim to an id is checked
  // against. The rows stay until each is rewritten from its file, so a run cut short leaves
  // them for the next.
  // With each file's hash and stamp: a file found with the stamp its rows were read with is not
  // read again.
  auto known = known_files(db);
  if (!known) {
    logger("nusk_lib::vault")->warn("Re-index without the earlier index: {}", known.error());
    known.emplace();
  }
  std::map<std::string, std::string> places;
  for (const auto& [path, file] : *known) places.emplace(path, file.conversation_id);
  std::vector<std::filesystem::path> unreadable;
  auto tree = scan_vault_stamps(vault_root, &unreadable);
  if (!tree) {
    give_back();
    return std::unexpected(tree.error());
  }

  std::vector<Candidate> candidates;
  std::size_t claimed = 0;       // of `candidates`, those recorded for the captures
  std::uint64_t kept_bytes = 0;  // of the texts read, those kept for their indexing
  ReindexReport report;
  std::set<std::string> indexed;
  // A folder that could not be read says nothing of its conversations: they keep their rows.
  for (const auto& folder : unreadable) {
    report.unreadable.push_back(utf8_lossy(folder.string()));
    for (const auto& [path, id] : places) {
      if (std::filesystem::path(path).parent_path() == folder) indexed.insert(id);
    }
  }
  for (const auto& folder : *tree) {
    for (const auto& file : folder.children) {
      if (!file.path) {
        report.unnamed.push_back(folder.name + "/" + file.name);
        logger("nusk_lib::vault")
            ->warn("Skipping vault file {}/{}: its name is not UTF-8; rename it to index it",
                   folder.name, file.name);
        continue;
      }
      Candidate c;
      c.folder = &folder;
      c.file = &file;
      const auto held = known->find(*file.path);
      // A file indexed as a conversation of its own ("<folder>/<name>") claims another id, which
      // only its front matter gives.
      if (file.stamp && held != known->end() && held->second.stamp == file.stamp &&
          held->second.conversation_id != folder.name + "/" + file.name) {
        c.claimed = held->second.conversation_id;
        c.stamp = *file.stamp;
        c.known_hash = held->second.content_hash;
      } else if (auto read = read_candidate(c, vault_root, kept_bytes); !read) {
        // One unreadable file must not hide every conversation after it.
        logger("nusk_lib::vault")
            ->warn("Skipping vault file {}: Failed to read file: {}", *file.path, read.error());
        continue;
      } else {
        ++report.read;
      }
      c.id = c.claimed;
      candidates.push_back(std::move(c));
      if (candidates.size() % CLAIM_FILES == 0) claim_read(captures, candidates, claimed);
    }
  }
  claim_read(captures, candidates, claimed);
  report.read += read_shared_claims(candidates, vault_root, kept_bytes);
  resolve_claims(candidates, places, captured);
  // The file kept for each conversation, for a capture meanwhile that finds no row of it.
  {
    std::lock_guard lock(vault_files_mutex());
    for (const auto& c : candidates) {
      if (!c.aside && !c.earlier) captures.claim(c.id, *c.file->path);
    }
    captures.claims_complete();
  }

  // The files go in batches, each one transaction under vault_files_mutex(), closed after
  // BATCH_FILES files or its time (batch_done): captures wait for one batch at most, and a start
  // over many files commits a few hundred times, not once per file.
  std::size_t next = 0;
  while (next < candidates.size()) {
    std::vector<std::string> written;  // the batch's rewritten conversations, by their files
    std::size_t settled = 0;           // the batch's files whose rows now stand (kept or written)
    const std::size_t first = next;
    {
      std::lock_guard lock(vault_files_mutex());
      const auto began = std::chrono::steady_clock::now();
      auto batch = run_index_batch(db, [&](IndexBatch& b) {
        for (std::size_t n = 0; next < candidates.size() && n < BATCH_FILES; ++next, ++n) {
          if (n > 0 && batch_done(began, db)) break;
          auto& c = candidates[next];
          // What the scan decided about a file gives way to a capture that has since saved its
          // conversation or written or removed the file: that capture's file and rows are the
          // newer ones.
          if (captures.saw_file(*c.file->path)) continue;
          if (captures.saw_id(c.id)) {
            // A capture saved the conversation into another file, not knowing this earlier one
            // (it came before the scan's record of it): removed as the capture would have.
            if (!c.aside && c.id == c.claimed) remove_earlier_file(*c.file->path, c.id, vault_root);
            continue;
          }
          if (c.earlier) {
            remove_earlier_file(*c.file->path, c.id, vault_root);
            continue;
          }
          if (c.aside) {
            set_aside(c, vault_root);
            continue;
          }
          // Its earlier rows, if it had any, stay when it fails: they are nearer the file than
          // none.
          indexed.insert(c.id);
          switch (index_candidate(b, c, vault_root)) {
            case Indexed::failed:
              report.skipped.push_back(*c.file->path);
              break;
            case Indexed::refused:
              // Left to the last sweep, as a file that cannot be read is.
              indexed.erase(c.id);
              report.skipped.push_back(*c.file->path);
              break;
            case Indexed::written:
              written.push_back(*c.file->path);
              ++settled;
              break;
            case Indexed::unchanged:
              ++settled;
              break;
          }
        }
      });
      if (!batch) {
        logger("nusk_lib::vault")->warn("Re-index batch not written: {}", batch.error());
        // Nothing of it stays; those rewritten keep their earlier rows. A batch that could not
        // begin passes over its first file, so the run goes on.
        if (next == first) {
          const auto& c = candidates[next++];
          if (!c.aside) {
            indexed.insert(c.id);
            report.skipped.push_back(*c.file->path);
          }
        }
        settled -= written.size();
        report.skipped.insert(report.skipped.end(), written.begin(), written.end());
        written.clear();
      }
    }
    report.written += written.size();
    for (std::size_t i = 0; i < settled; ++i) {
      ++report.indexed;
      if (after_each) after_each(report.indexed);
    }
  }
  // Last, the conversations that no file stands for any more, and whatever rows of the index no
  // conversation holds; the conversations captured meanwhile stay.
  std::lock_guard lock(vault_files_mutex());
  indexed.insert(captures.ids().begin(), captures.ids().end());
  if (auto r = remove_conversations_except(db, indexed); !r) {
    give_back();
    return std::unexpected(r.error());
  }
  captures.finished();
  return report;
}

std::expected<std::string, std::string> reindex_vault(
    IndexDb& db, const std::filesystem::path& vault_root,
    const std::function<void(std::size_t)>& after_each) {
  auto report = reindex_vault_report(db, vault_root, after_each);
  if (!report) return std::unexpected(report.error());
  return reindex_text(*report);
}

std::string reindex_text(const ReindexReport& report) {
  std::string text = "Reindexed " + std::to_string(report.indexed) + " conversations";
  if (!report.skipped.empty()) {
    text += "; " + std::to_string(report.skipped.size()) + " could not be indexed (see the log)";
  }
  if (!report.unnamed.empty()) {
    text += "; skipped " + std::to_string(report.unnamed.size()) +
            (report.unnamed.size() == 1 ? " file whose name is" : " files whose names are") +
            " not UTF-8: " + join_first(report.unnamed, 10);
  }
  if (!report.unreadable.empty()) {
    text += "; could not read " + std::to_string(report.unreadable.size()) +
            (report.unreadable.size() == 1 ? " folder: " : " folders: ") +
            join_first(report.unreadable, 10);
  }
  return text;
}

std::expected<ReindexReport, std::string> reindex_vault_report(IndexDb& db) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return reindex_vault_report(db, *vault);
}

std::expected<std::string, std::string> reindex_vault(IndexDb& db) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return reindex_vault(db, *vault);
}

}  // namespace nusk

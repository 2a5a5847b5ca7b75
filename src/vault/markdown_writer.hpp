// The vault's conversation files: one Markdown file per conversation in the platform's folder,
// "<date prefix>_<slug>.md" (or "_<n>" before ".md" when another conversation holds the name),
// with a front-matter block, the title heading and one section per message. Files are written
// to a temporary file in the same folder and renamed into place.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/conversation_store.hpp"

namespace nusk {

class OpenedPath;
struct IngestPayload;

struct VaultWriteResult {
  std::string file_path;
  std::string content_hash;
  bool skipped = false;  // an identical file already existed; nothing was written
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string compute_content_hash(std::string_view bytes);

// Turns \( ... \) into $ ... $ and \[ ... \] into $$ ... $$ over the whole text, outside code:
// fenced code blocks (``` or ~~~, to their closing fence or the end) and inline code spans
// (between two runs of as many backticks) are copied as they are.
std::string convert_math_delimiters(std::string_view text);

// The same over the body of a vault file only: the front matter (ids, titles) stays as it is.
std::string convert_body_math_delimiters(std::string_view text);

// The generated file text of `payload` (before the math conversion), with `synced` as the time
// of writing. Values of the front matter are escaped so that they read back equal, and message
// lines that would read as headings are escaped (vault/body.hpp).
std::string render_conversation_markdown(const IngestPayload& payload, std::string_view synced);

// The slug of a title: sanitised, runs of "-"/"_" collapsed, trimmed, lower-cased, cut to 80
// characters and to at most 200 bytes on a character boundary (so that the file name, with its
// date, its "_<n>" suffix and the temporary name used while writing, stays under 255 bytes).
std::string title_slug(std::string_view title);

// The date prefix: the first ten bytes of created_at when they end a character, else `today`.
std::string date_prefix(const std::optional<std::string>& created_at, std::string_view today);

// The writer's name for the payload's file, without ".md": "<date prefix>_<slug>", the date
// from created_at, else today's (UTC); "_2", "_3", ... follow it when that name is another's.
std::string conversation_file_stem(const IngestPayload& payload);

// True when `platform` is one plain folder name (not empty, ".", ".." and without "/", "\\",
// ":" or a NUL byte).
bool is_plain_folder_name(std::string_view platform);

// The text the writer puts into a conversation's file: the supplied Markdown, with the
// conversation id written into its front matter when it records none, or else the generated
// file with `synced` as its time of writing; in both the body's math delimiters converted.
std::string conversation_file_text(const IngestPayload& payload, std::string_view synced);

// The conversation id that the file text `text` of `payload` records (what a re-index reads),
// or the payload's when it records none.
std::string conversation_file_id(const IngestPayload& payload, std::string_view text);

// Where write_conversation_markdown puts `text`, decided without writing anything but the
// folder: the path, its text form, the hash of `text`, and whether the write is skipped, with
// the platform folder as opened (vault/vault_folder.hpp) and the file's name in it: the write
// goes into that opened folder, never by the path.
// `held_by`, when given, names the conversation the index holds a file for: a file that claims
// this conversation's id while the index holds it for another is that other's, not replaced.
struct PlannedFile {
  std::shared_ptr<const OpenedPath> folder;
  std::string name;
  std::filesystem::path path;
  std::string file_path;  // `path` as text (characters it cannot express replaced)
  std::string content_hash;
  bool skipped = false;
};
std::expected<PlannedFile, std::string> plan_conversation_file(
    const IngestPayload& payload, std::string_view text,
    const std::optional<std::filesystem::path>& target_dir, const std::filesystem::path& vault_root,
    const std::optional<IndexedFile>& indexed,
    const std::function<std::optional<std::string>(const std::string& file_path)>& held_by = {});

// Logs the write of a conversation's file and runs the write hook: for each file written.
void conversation_file_written(const std::string& file_path);

// Writes `payload` into `vault_root`/<platform> (or `target_dir`/<platform> when given).
// Supplied Markdown replaces the generated text. An existing file with the same text is left
// alone (skipped); one of the same conversation (the id its front matter records) is replaced;
// one of another conversation makes the writer try "_2", "_3", ... Files whose size differs
// from the new text are not hashed, only their front matter read. `indexed`, the index's file
// for the conversation id,
// counts as this conversation's file when it lies in the folder written: when the posted text
// is the one last posted for it, nothing is written (skipped, its path given), and at its name
// it is replaced, whatever its front matter says.
std::expected<VaultWriteResult, std::string> write_conversation_markdown(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root, const std::optional<IndexedFile>& indexed = {});

// The same with the data folder's vault.
std::expected<VaultWriteResult, std::string> write_conversation_markdown(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir);

// Installs the function called after every file the writer writes (the shell installs the
// delayed Obsidian export here); empty: none. Thread-safe.
void set_vault_write_hook(std::function<void()> hook);

}  // namespace nusk

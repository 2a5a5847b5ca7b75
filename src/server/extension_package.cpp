#include "server/extension_package.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "common/walk.hpp"
#include "config/paths.hpp"
#include "config/private_files.hpp"

namespace nusk::server {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint16_t DOS_DATE_1980 = 0x0021;  // 1980-01-01; fixed, so the bytes repeat
constexpr zip_uint16_t DOS_TIME_MIDNIGHT = 0;
constexpr zip_uint32_t FILE_MODE = 0100644;
constexpr zip_uint32_t FOLDER_MODE = 040755;
constexpr zip_int32_t DEFLATE_LEVEL = 6;
// No file of the extension larger than this is packed.
constexpr std::uint64_t MAX_EXTENSION_FILE_BYTES = 64u << 20;
// The end-of-central-directory record of an archive with no entries (the zip writer removes
// an empty archive instead of writing one).
constexpr char EMPTY_ARCHIVE[22] = {'P', 'K', 5, 6};

std::mutex g_mutex;
std::optional<fs::path> g_folder;  // GUARDED_BY(g_mutex)

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The entry's fixed time and mode; false with the writer's message in `error`.
bool fix_entry(zip_t* archive, zip_int64_t index, zip_uint32_t mode) {
  return zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), DOS_TIME_MIDNIGHT,
                              DOS_DATE_1980, 0) == 0 &&
         zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                          ZIP_OPSYS_UNIX, mode << 16) == 0;
}

// The file that `path` (an entry of the walk, links followed) leads to, when it may be packed:
// a regular file inside `root` (the canonical extension folder) that is not one of Nusk's
// private files. Anything else is none, with a warning; a file that cannot be opened is the
// system's text.
std::expected<std::optional<OpenedPath>, std::string> packable_file(const fs::path& path,
                                                                    const fs::path& root) {
  auto file = OpenedPath::open(path);
  if (!file) return std::unexpected(file.error());
  const auto log = logger("nusk_lib::server");
  if (file->is_directory()) {
    log->warn("Extension package: not entering the folder link {}", path.string());
    return std::optional<OpenedPath>();
  }
  if (!path_is_within(file->real_path(), root)) {
    log->warn("Extension package: skipping {}, a link out of the extension folder", path.string());
    return std::optional<OpenedPath>();
  }
  if (!file->is_regular_file() || is_private_file(*file)) {
    log->warn("Extension package: skipping {}, not a plain file of its own", path.string());
    return std::optional<OpenedPath>();
  }
  return std::optional<OpenedPath>(std::move(*file));
}

std::optional<fs::path> program_folder() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program.parent_path();
}

}  // namespace

void set_extension_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(g_mutex);
  g_folder = std::move(folder);
}

std::optional<fs::path> find_extension_folder() {
  std::error_code error;
  {
    std::lock_guard lock(g_mutex);
    if (g_folder) {
      if (fs::is_directory(*g_folder, error)) return g_folder;
      return std::nullopt;
    }
  }
  if (auto program = program_folder()) {
    const fs::path shipped = *program / ".." / "share" / "nusk" / "extension";
    if (fs::exists(shipped, error)) return shipped.lexically_normal();
  }
#ifdef NUSK_SOURCE_EXTENSION_DIR
  const fs::path source = fs::canonical(NUSK_SOURCE_EXTENSION_DIR, error);
  if (!error) return source;
#endif
  return std::nullopt;
}

std::expected<void, std::string> pack_extension(const fs::path& folder, const fs::path& archive) {
  {
    // The zip writer only creates the file when it finishes; make sure it can be made now. A
    // link in the archive's place is not followed (it would create whatever it names).
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      return std::unexpected("Failed to create zip: " + std::string(std::strerror(errno)));
    ::close(fd);
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(
      zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "Failed to create zip: " + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  auto writer_error = [&zip](const char* prefix) {
    return std::unexpected(prefix + std::string(zip_strerror(zip.get())));
  };

  std::error_code canonical_error;
  const fs::path root = fs::canonical(folder, canonical_error);
  std::string failure;
  std::size_t entries = 0;
  // The archive's names so far: two files whose names differ only in bytes that are not UTF-8
  // get the same name, and the archive holds each name once.
  std::set<std::string> taken;
  auto walked =
      walk_tree(folder, FolderLinks::NotFollowed, WalkErrors::Stop, [&](const WalkEntry& entry) {
        const fs::path relative = entry.path.lexically_relative(folder);
        if (relative.empty() || *relative.begin() == "..") {
          failure =
              "Strip prefix error: " + entry.path.string() + " is not below " + folder.string();
          return false;
        }
        const std::string name = utf8_lossy(relative.generic_string());
        if ((entry.is_regular_file || entry.is_symlink || entry.is_directory) &&
            !taken.insert(entry.is_directory ? name + "/" : name).second) {
          logger("nusk_lib::server")
              ->warn(
                  "Extension package: skipping {}, its name is not UTF-8 and another entry "
                  "has the same name {}",
                  utf8_lossy(entry.path.string()), name);
          return true;
        }
        if (entry.is_regular_file || entry.is_symlink) {
          // A link is followed only when it leads to a file inside the extension folder.
          auto file = packable_file(entry.path, root);
          if (!file && !entry.is_symlink) {
            failure = "Read error: " + file.error();
            return false;
          }
          if (!file || !*file) return true;
          auto bytes = (*file)->read_all(MAX_EXTENSION_FILE_BYTES);
          if (!bytes) {
            failure = "Read error: " + bytes.error();
            return false;
          }
          // The writer takes the copy over and frees it.
          void* copy = std::malloc(bytes->size() ? bytes->size() : 1);
          if (!copy) {
            failure = "Zip write error: out of memory";
            return false;
          }
          std::memcpy(copy, bytes->data(), bytes->size());
          zip_source_t* source = zip_source_buffer(zip.get(), copy, bytes->size(), 1);
          if (!source) {
            std::free(copy);
            failure = writer_error("Zip write error: ").error();
            return false;
          }
          const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
          if (index < 0) {
            zip_source_free(source);
            failure = writer_error("Zip start_file error: ").error();
            return false;
          }
          if (zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                       DEFLATE_LEVEL) != 0 ||
              !fix_entry(zip.get(), index, FILE_MODE)) {
            failure = writer_error("Zip start_file error: ").error();
            return false;
          }
        } else if (entry.is_directory) {
          const zip_int64_t index = zip_dir_add(zip.get(), name.c_str(), ZIP_FL_ENC_GUESS);
          if (index < 0 ||
              zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                       0) != 0 ||
              !fix_entry(zip.get(), index, FOLDER_MODE)) {
            failure = writer_error("Zip add_directory error: ").error();
            return false;
          }
        } else {
          return true;  // neither a file nor a folder
        }
        ++entries;
        return true;
      });
  if (!walked) return std::unexpected("Walk error: " + walked.error());
  if (!failure.empty()) return std::unexpected(failure);
  if (entries == 0) {
    if (auto written = write_file_atomic(archive, std::string_view(EMPTY_ARCHIVE, 22), 0644);
        !written) {
      return std::unexpected("Zip finish error: " + written.error());
    }
    return {};
  }
  if (zip_close(zip.get()) != 0) return writer_error("Zip finish error: ");
  (void)zip.release();  // closed: nothing left to discard
  return {};
}

std::expected<std::string, std::string> extension_zip() {
  auto folder = find_extension_folder();
  if (!folder) return std::unexpected(std::string("Could not find extension folder"));
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path archive = *data / "nusk-extension.zip";
  if (auto packed = pack_extension(*folder, archive); !packed) {
    return std::unexpected(packed.error());
  }
  return utf8_lossy(archive.string());
}

}  // namespace nusk::server

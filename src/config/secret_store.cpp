#include "config/secret_store.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"

namespace nusk {
namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<SecretStore>& installed() {
  static std::shared_ptr<SecretStore> store;
  return store;
}

class FileSecretStore final : public SecretStore {
 public:
  std::expected<SecretMap, std::string> load(const std::vector<std::string>& names) override {
    auto all = read_all();
    if (!all) return all;
    SecretMap found;
    for (const auto& name : names) {
      if (auto it = all->find(name); it != all->end()) found.insert(*it);
    }
    return found;
  }

  std::expected<void, std::string> store(const SecretChanges& changes) override {
    auto all = read_all();
    if (!all) return std::unexpected(all.error());
    SecretMap next = *all;
    for (const auto& [name, value] : changes) {
      if (value && !is_valid_utf8(*value)) {
        return std::unexpected("Failed to write secrets: `" + name + "` is not valid UTF-8");
      }
      if (value) {
        next[name] = *value;
      } else {
        next.erase(name);
      }
    }
    if (next == *all) return {};
    auto path = secrets_path();
    if (!path) return std::unexpected(path.error());
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, value] : next) doc[name] = value;
    auto written = write_private_file_atomic(*path, doc.dump(2) + "\n", 0600);
    if (!written) return std::unexpected("Failed to write secrets: " + written.error());
    return {};
  }

 private:
  // Every entry of the file; a missing file holds none.
  std::expected<SecretMap, std::string> read_all() {
    auto path = secrets_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec) && !ec) return SecretMap{};
    auto text = read_utf8_file(*path);
    if (!text) return std::unexpected("Failed to read secrets: " + text.error());
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return std::unexpected(std::string("Failed to read secrets: the file is not a JSON object"));
    }
    SecretMap all;
    for (const auto& [name, value] : doc.items()) {
      if (!value.is_string()) {
        return std::unexpected("Failed to read secrets: entry `" + name + "` is not a string");
      }
      all[name] = value.get<std::string>();
    }
    return all;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_file_secret_store() {
  return std::make_shared<FileSecretStore>();
}

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard lock(store_mutex());
  if (installed()) return installed();
  static const std::shared_ptr<SecretStore> chosen =
      secret_service_available() ? make_secret_service_store() : make_file_secret_store();
  return chosen;
}

ScopedSecretStore::ScopedSecretStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(store_mutex());
  previous_ = std::exchange(installed(), std::move(store));
}

ScopedSecretStore::~ScopedSecretStore() {
  std::lock_guard lock(store_mutex());
  installed() = std::move(previous_);
}

}  // namespace nusk

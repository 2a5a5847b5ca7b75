// Protected storage of the API keys, which never go into config.toml.
//
// Two stores: the Secret Service (through libsecret), used where a session bus answers for
// "org.freedesktop.secrets", and otherwise a file "secrets.json" in the data folder, mode 0600,
// replaced whole through a temporary file. The choice is made once per process; tests install
// their own store with ScopedSecretStore. Callers serialise access (the settings lock).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

// Entry name (the settings field, "openai_api_key") to its secret.
using SecretMap = std::map<std::string, std::string>;
// Entry name to its new secret, or no value to remove the entry.
using SecretChanges = std::map<std::string, std::optional<std::string>>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The entries among `names` that exist. The error says what failed.
  virtual std::expected<SecretMap, std::string> load(const std::vector<std::string>& names) = 0;
  // Sets or removes each entry named in `changes`.
  virtual std::expected<void, std::string> store(const SecretChanges& changes) = 0;
};

// The file store; it looks the data folder up at each call.
std::shared_ptr<SecretStore> make_file_secret_store();

// The Secret Service store.
std::shared_ptr<SecretStore> make_secret_service_store();

// True when a session bus is reachable and something answers there for the Secret Service.
// Never starts a bus of its own.
bool secret_service_available();

// The store in use: the installed one, else the Secret Service store when available, else the
// file store (chosen at the first call). Thread-safe.
std::shared_ptr<SecretStore> secret_store();

// Installs `store` for its lifetime (for tests), restoring the previous choice afterwards.
class ScopedSecretStore {
 public:
  explicit ScopedSecretStore(std::shared_ptr<SecretStore> store);
  ~ScopedSecretStore();
  ScopedSecretStore(const ScopedSecretStore&) = delete;
  ScopedSecretStore& operator=(const ScopedSecretStore&) = delete;

 private:
  std::shared_ptr<SecretStore> previous_;
};

}  // namespace nusk

// The Secret Service store: one item per entry in the default collection, found by the
// attribute "entry" under the schema "org.nusk.ApiKeys".
#include <cstdlib>
#include <filesystem>

#include <libsecret/secret.h>

#include "config/secret_store.hpp"

namespace nusk {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.nusk.ApiKeys",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Takes the error's message and frees it.
std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return "Secret Service error: " + message;
}

class SecretServiceStore final : public SecretStore {
 public:
  std::expected<SecretMap, std::string> load(const std::vector<std::string>& names) override {
    SecretMap found;
    for (const auto& name : names) {
      GError* error = nullptr;
      gchar* secret =
          secret_password_lookup_sync(schema(), nullptr, &error, "entry", name.c_str(), nullptr);
      if (error) return std::unexpected(take_message(error));
      if (secret) {
        found[name] = secret;
        secret_password_free(secret);
      }
    }
    return found;
  }

  std::expected<void, std::string> store(const SecretChanges& changes) override {
    for (const auto& [name, value] : changes) {
      GError* error = nullptr;
      if (value) {
        std::string label = "Nusk " + name;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value->c_str(), nullptr, &error, "entry", name.c_str(), nullptr);
      } else {
        secret_password_clear_sync(schema(), nullptr, &error, "entry", name.c_str(), nullptr);
      }
      if (error) return std::unexpected(take_message(error));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

bool secret_service_available() {
  // Without an address or the standard per-user socket GLib would try to launch a bus of its
  // own; a machine without one simply has no Secret Service.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !*runtime ||
        !std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec)) {
      return false;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // A ping reaches a running service, or starts one that the bus can activate.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bool answered = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  return answered;
}

}  // namespace nusk

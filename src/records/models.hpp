// The model catalogue and provider availability (written only).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace nusk {

// One catalogue entry; display_name and owned_by are left out when absent.
struct ModelInfo {
  std::string id;
  std::string provider;
  std::optional<std::string> display_name;
  std::optional<std::string> owned_by;
};

struct ProviderStatus {
  std::string provider;
  bool available = false;
};

const json::RecordSpec& json_record(const ModelInfo*);
const json::RecordSpec& json_record(const ProviderStatus*);

std::string model_infos_to_json(const std::vector<ModelInfo>& models);
std::string provider_statuses_to_json(const std::vector<ProviderStatus>& statuses);

}  // namespace nusk

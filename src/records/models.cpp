/*
 * Builds the JSON field lists for two record types, each once in a function-local static whose
 * pointer parameter only selects the overload, and writes vectors of them through json::write_as.
 */
#include "records/models.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const ModelInfo*) {
  using R = ModelInfo;
  // With leave_out_none an empty optional gives no member at all: id "gpt" and provider "openai"
  // alone become {"id":"gpt","provider":"openai"}, without nulls.
  static const auto spec =
      json::record<R>("ModelInfo", json::field("id", &R::id), json::field("provider", &R::provider),
                      json::field("display_name", &R::display_name),
                      json::field("owned_by", &R::owned_by))
          .leave_out_none();
  return spec;
}

const json::RecordSpec& json_record(const ProviderStatus*) {
  using R = ProviderStatus;
  static const auto spec = json::record<R>("ProviderStatus", json::field("provider", &R::provider),
                                           json::field("available", &R::available));
  return spec;
}

std::string model_infos_to_json(const std::vector<ModelInfo>& models) {
  return json::write_as(models);
}

std::string provider_statuses_to_json(const std::vector<ProviderStatus>& statuses) {
  return json::write_as(statuses);
}

}  // namespace nusk

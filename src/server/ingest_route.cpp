// POST /api/ingest: one captured conversation into the vault and the index, then the event
// "vault_conversation_ingested". The token lock is held from the check to the built answer, so
// ingests (and extension pings) run one at a time.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "common/logging.hpp"
#include "json/record.hpp"
#include "records/events.hpp"
#include "records/ingest.hpp"
#include "server/checks.hpp"
#include "server/routes.hpp"
#include "state/sync_state.hpp"
#include "vault/images.hpp"
#include "vault/save.hpp"

namespace nusk::server {

namespace {

Response ingest(const ServerState& state, const Request& request, const IngestPayload& payload) {
  if (!sync_state::on_ingest_admit()) return text_answer(429, "Sync limit reached or sync stopped");
  auto target_text = sync_target_dir(request);
  if (!target_text) return std::move(target_text.error());
  std::optional<std::filesystem::path> target;
  if (*target_text) target = std::filesystem::path(**target_text);

  const auto images = save_ingest_images(payload, target);
  if (!images.empty()) {
    const auto saved =
        std::count_if(images.begin(), images.end(), [](const auto& i) { return i.ok; });
    logger("nusk_lib::server")
        ->info("Images: {} saved, {} failed", saved, static_cast<long>(images.size()) - saved);
  }

  auto written = save_conversation(*state.db, payload, target);
  if (!written) {
    // A conversation over the bound of messages is the client's to split, as a body over the
    // size limit is.
    const bool too_large = written.error().starts_with(TOO_MANY_MESSAGES);
    return text_answer(too_large ? 413 : 500, written.error());
  }
  if (!written->skipped) sync_state::on_ingest_counted();

  if (state.emit) {
    try {
      state.emit(EVENT_CONVERSATION_INGESTED, conversation_written_event(payload, *written));
    } catch (...) {
      // A failed delivery is ignored; it must not poison the token lock held here.
    }
  }
  return json_answer(ingest_response_to_json({"ok", written->file_path, written->skipped}));
}

}  // namespace

Response handle_ingest(const ServerState& state, const Request& request) {
  auto payload = read_ingest_payload(request.body);
  if (!payload) {
    auto [status, text] = json::body_rejection(payload.error());
    return text_answer(status, std::move(text));
  }
  return with_token(*state.token, request, [&] { return ingest(state, request, *payload); });
}

}  // namespace nusk::server

// The records of one captured conversation as the browser extension sends it (and as the
// front end hands one of the program's own chats to be saved), and the ingest route's reply.
// Received records have readers only; IngestResponse has a writer only.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace nusk {

// A file attached to a message: its media type and its bytes in base64 (not decoded here).
struct Attachment {
  std::string media_type;
  std::string data;
  std::optional<std::string> filename;
};

// A tool call recorded in an archived message; `arguments` as the service recorded it.
struct ToolCallRecord {
  std::string name;
  nlohmann::json arguments;
};

struct Message {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::vector<Attachment>> attachments;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ToolCallRecord>> tool_calls;
};

// An image sent with a conversation; `base64_data` is standard padded base64.
struct ImagePayload {
  std::string filename;
  std::string base64_data;
  std::string content_type;
};

struct IngestPayload {
  std::string conversation_id;
  std::string platform;
  std::string title;
  std::optional<std::string> model;
  std::vector<Message> messages;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> markdown;
  std::optional<std::vector<ImagePayload>> images;
};

// The successful reply of the ingest route.
struct IngestResponse {
  std::string status;
  std::string file_path;
  bool skipped = false;
};

const json::RecordSpec& json_record(const Attachment*);
const json::RecordSpec& json_record(const ToolCallRecord*);
const json::RecordSpec& json_record(const Message*);
const json::RecordSpec& json_record(const ImagePayload*);
const json::RecordSpec& json_record(const IngestPayload*);
const json::RecordSpec& json_record(const IngestResponse*);

// The body of POST /api/ingest: faults carry their location and tell 400 from 422
// (json::body_rejection gives the status and text).
std::expected<IngestPayload, json::BodyFault> read_ingest_payload(std::string_view body);

std::expected<IngestPayload, std::string> ingest_payload_from_value(const nlohmann::json& value);
std::expected<Message, std::string> message_from_value(const nlohmann::json& value);
std::expected<Attachment, std::string> attachment_from_value(const nlohmann::json& value);
std::expected<ImagePayload, std::string> image_payload_from_value(const nlohmann::json& value);
std::expected<ToolCallRecord, std::string> tool_call_record_from_value(const nlohmann::json& value);

std::string ingest_response_to_json(const IngestResponse& response);

}  // namespace nusk

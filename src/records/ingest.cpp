/*
 * Reads captured conversations from JSON into structs and writes the reply to the ingest request.
 * The json_record tables drive both directions: they name the keys, set the position of each
 * member when a record arrives as an array, and mark which trailing members may be left off.
 * IngestPayload nests Message and ImagePayload, and Message nests Attachment and ToolCallRecord,
 * so one read of a payload can go through five tables.
 */
#include "records/ingest.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const Attachment*) {
  // json::defaulted lets the array form stop early: ["image/png","AA=="] is accepted without a
  // filename.
  static const auto spec = json::record<Attachment>(
      "Attachment", json::field("media_type", &Attachment::media_type),
      json::field("data", &Attachment::data), json::defaulted("filename", &Attachment::filename));
  return spec;
}

const json::RecordSpec& json_record(const ToolCallRecord*) {
  // "arguments" holds any JSON value, so an explicit null is accepted, but leaving out the key is
  // an error.
  static const auto spec =
      json::record<ToolCallRecord>("ToolCallRecord", json::field("name", &ToolCallRecord::name),
                                   json::field("arguments", &ToolCallRecord::arguments));
  return spec;
}

const json::RecordSpec& json_record(const Message*) {
  // The order matters for input as well as for looks. An array must reach "timestamp", so
  // ["user","hi",null] is read and ["user","hi"] is refused; the three defaulted members may be
  // missing at the end. In the object form "timestamp" can simply be absent.
  static const auto spec = json::record<Message>(
      "Message", json::field("role", &Message::role), json::field("content", &Message::content),
      json::field("timestamp", &Message::timestamp),
      json::defaulted("attachments", &Message::attachments),
      json::defaulted("reasoning", &Message::reasoning),
      json::defaulted("tool_calls", &Message::tool_calls));
  return spec;
}

const json::RecordSpec& json_record(const ImagePayload*) {
  static const auto spec =
      json::record<ImagePayload>("ImagePayload", json::field("filename", &ImagePayload::filename),
                                 json::field("base64_data", &ImagePayload::base64_data),
                                 json::field("content_type", &ImagePayload::content_type));
  return spec;
}

const json::RecordSpec& json_record(const IngestPayload*) {
  // "images" alone is defaulted, so the array form takes eight or nine elements; with seven,
  // "markdown" has no element and the read fails. Moving a field would shift the meaning of array
  // input.
  static const auto spec = json::record<IngestPayload>(
      "IngestPayload", json::field("conversation_id", &IngestPayload::conversation_id),
      json::field("platform", &IngestPayload::platform),
      json::field("title", &IngestPayload::title), json::field("model", &IngestPayload::model),
      json::field("messages", &IngestPayload::messages),
      json::field("created_at", &IngestPayload::created_at),
      json::field("updated_at", &IngestPayload::updated_at),
      json::field("markdown", &IngestPayload::markdown),
      json::defaulted("images", &IngestPayload::images));
  return spec;
}

const json::RecordSpec& json_record(const IngestResponse*) {
  static const auto spec =
      json::record<IngestResponse>("IngestResponse", json::field("status", &IngestResponse::status),
                                   json::field("file_path", &IngestResponse::file_path),
                                   json::field("skipped", &IngestResponse::skipped));
  return spec;
}

// Works on the raw text, so its fault can give line, column and path and can tell malformed JSON
// from a well-formed body of the wrong shape. The functions below take an already parsed value and
// report only a message.
std::expected<IngestPayload, json::BodyFault> read_ingest_payload(std::string_view body) {
  return json::read_body<IngestPayload>(body);
}

std::expected<IngestPayload, std::string> ingest_payload_from_value(const nlohmann::json& value) {
  return json::from_value<IngestPayload>(value);
}

std::expected<Message, std::string> message_from_value(const nlohmann::json& value) {
  return json::from_value<Message>(value);
}

std::expected<Attachment, std::string> attachment_from_value(const nlohmann::json& value) {
  return json::from_value<Attachment>(value);
}

std::expected<ImagePayload, std::string> image_payload_from_value(const nlohmann::json& value) {
  return json::from_value<ImagePayload>(value);
}

std::expected<ToolCallRecord, std::string> tool_call_record_from_value(
    const nlohmann::json& value) {
  return json::from_value<ToolCallRecord>(value);
}

std::string ingest_response_to_json(const IngestResponse& response) {
  return json::to_json(response);
}

}  // namespace nusk

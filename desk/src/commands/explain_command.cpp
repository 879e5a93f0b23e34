#include "commands/explain_command.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "commands/command_json.h"
#include "common/http/http_client.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "intelligence/explain_reply.h"

namespace quarnel::commands {
namespace {

constexpr std::string_view kNoKeyText =
    "Add your Anthropic API key in Settings \u2192 Engine \u2192 AI explanations (or set the QUARNEL_EXPLAIN_API_KEY "
    "environment variable) to enable AI explanations.";

// The call's key when it has a usable one, else the environment's.
std::optional<std::string> choose_key(const std::optional<std::string>& given) {
  if (given) {
    const std::string_view trimmed = common::trim_unicode_space(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* env = std::getenv(std::string(kExplainApiKeyVariable).c_str());
  if (env == nullptr || !common::valid_utf8(env)) return std::nullopt;
  const std::string_view trimmed = common::trim_unicode_space(env);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A header value carries no line breaks or other control characters: one in
// the key would end the header and start another.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("\n{:<14}{}", label, value);
}

// The messages API's request: one user message.
struct ExplainMessage {
  std::string_view role;
  std::string_view content;
};

inline constexpr auto explain_message_fields = common::field_list(
    common::record_field("role", &ExplainMessage::role), common::record_field("content", &ExplainMessage::content));

const common::RecordSpec<ExplainMessage>& record_spec(common::Tag<ExplainMessage>) {
  static const auto spec = common::written_record_spec<ExplainMessage>("ExplainMessage", explain_message_fields);
  return spec;
}

struct ExplainRequest {
  std::string_view model;
  std::uint32_t max_tokens = 0;
  std::vector<ExplainMessage> messages;
};

inline constexpr auto explain_request_fields = common::field_list(
    common::record_field("model", &ExplainRequest::model),
    common::record_field("max_tokens", &ExplainRequest::max_tokens),
    common::record_field("messages", &ExplainRequest::messages));

const common::RecordSpec<ExplainRequest>& record_spec(common::Tag<ExplainRequest>) {
  static const auto spec = common::written_record_spec<ExplainRequest>("ExplainRequest", explain_request_fields);
  return spec;
}

}  // namespace

std::string explain_prompt(const state::ExplainSnapshotWire& snap) {
  std::string out =
      "You are a concise network security analyst embedded in a firewall. Explain in 2\u20134 sentences what this "
      "network connection is and whether it appears normal or suspicious. Be specific about the process and "
      "destination.\n";
  line(out, "Process:", snap.process.empty() ? std::string_view("<unknown>") : std::string_view(snap.process));
  line(out, "Source IP:", snap.src_ip);
  line(out, "Destination:", fmt::format("{}:{}", snap.dst_ip, snap.dst_port));
  line(out, "Protocol:", snap.protocol);
  line(out, "App protocol:", snap.l7 ? std::string_view(*snap.l7) : std::string_view("(none)"));
  line(out, "Domain/SNI:",
       snap.tls_sni ? std::string_view(*snap.tls_sni)
                    : snap.domain ? std::string_view(*snap.domain) : std::string_view("(none)"));
  line(out, "Verdict:", snap.verdict);
  line(out, "Direction:", snap.direction);
  line(out, "Bogon dst:", snap.dst_is_bogon ? "true" : "false");
  out += "\n\nKeep the response under 100 words. Do not use bullet points.";
  return out;
}

std::string explain_request_body(std::string_view model, std::string_view prompt) {
  return common::write_json(ExplainRequest{model, 256, {{"user", prompt}}});
}

CommandAnswer handle_engine_explain(CommandHost& host, state::ExplainArgs args) {
  const auto key = choose_key(args.api_key);
  if (!key) return std::unexpected(std::string(kNoKeyText));
  const std::string model = args.model ? *args.model : std::string(kDefaultExplainModel);
  const std::string prompt = explain_prompt(args.snap);

  const ExplainService service = host.explain_service();
  common::HttpRequest request;
  request.method = common::HttpRequest::Method::Post;
  request.url = service.base_url + "/v1/messages";
  // The key goes to the configured service over TLS, or nowhere.
  const auto parts = common::parse_url(request.url);
  if (!parts || parts->scheme != "https" || parts->host.empty() || parts->user_info)
    return std::unexpected(std::string("HTTP client build failed: the explanation service must be an https address"));
  if (!header_safe(*key))
    return std::unexpected(std::string("API request failed: the API key holds characters a header cannot carry"));
  request.headers = {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  request.body = explain_request_body(model, prompt);
  request.timeout = service.timeout;
  request.max_body_bytes = kExplainReplyMaxBytes;
  request.ca_pem = service.ca_pem;

  auto response = common::http_perform(request);
  if (!response) {
    const auto& failure = response.error();
    switch (failure.kind) {
      case common::HttpFailure::Kind::Setup:
        return std::unexpected("HTTP client build failed: " + failure.message);
      case common::HttpFailure::Kind::Send:
        return std::unexpected("API request failed: " + failure.message);
      case common::HttpFailure::Kind::BodyTooLarge:
      case common::HttpFailure::Kind::BodyRead:
        return std::unexpected("Failed to parse API response: " + failure.message);
    }
  }
  if (response->status < 200 || response->status > 299) {
    const std::string& body = response->body;
    return std::unexpected(fmt::format("API error {}: {}", common::http_status_text(response->status),
                                       common::valid_utf8(body) ? std::string_view(body) : std::string_view()));
  }
  auto reply = intelligence::read_messages_response(response->body);
  if (!reply) return std::unexpected("Failed to parse API response: " + reply.error().message);
  auto block = intelligence::first_text_block(std::move(reply->content));
  if (!block || !block->text) return std::unexpected(std::string("API returned no text content"));
  return json_string(*block->text);
}

}  // namespace quarnel::commands

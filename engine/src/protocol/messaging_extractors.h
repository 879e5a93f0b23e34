// Extractors for signalling, chat, message-broker, IoT and streaming
// protocols.
//
// The From, To and Call-ID of a SIP message, the XMPP identity, the IRC
// nickname, the STOMP and AMQP logins, the MQTT client identifier, the CoAP
// resource path and the RTSP URL. All are pure functions of the payload bytes
// that never read past them; malformed, truncated or foreign input gives
// nothing. SASL PLAIN messages are read only up to the authentication id: the
// password after it is never looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace quarnel::protocol {

struct SipFields {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> call_id;
  bool operator==(const SipFields&) const = default;
};

SipFields sip_header_fields(common::ByteView d);
// The URI of a From or To header value: inside angle brackets, or the first
// sip:, sips: or tel: URI up to white space or ';'.
std::optional<std::string> sip_uri(std::string_view value);
std::optional<std::string> xmpp_identity(common::ByteView d);
std::optional<std::string> irc_nick_name(common::ByteView d);
std::optional<std::string> stomp_login_header(common::ByteView d);
std::optional<std::string> amqp_plain_login(common::ByteView d);
std::optional<std::string> mqtt_client_id(common::ByteView d);
std::optional<std::string> coap_uri_path(common::ByteView d);
std::optional<std::string> rtsp_request_url(common::ByteView d);

// The authentication id of a SASL PLAIN message (RFC 4616): the bytes after
// the first zero byte up to the next zero byte or the end, 1 to `max_len`
// printable bytes.
std::optional<std::string> sasl_plain_authcid(common::ByteView message, std::size_t max_len);

}  // namespace quarnel::protocol

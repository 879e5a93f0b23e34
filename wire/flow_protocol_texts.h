// The per-protocol texts of a flow, declared once.
//
// What the deep inspection reads out of one application protocol (an SNMP
// community, a Kerberos realm, a database login, a Modbus function, ...)
// travels as an optional text under one name everywhere: an identifier of
// the engine's flow metadata (core/flow_meta_fields.h), a member and a
// field-table entry of each packet-event record (packet_event_fields.h,
// enriched_event_fields.h) and of the desktop's flow-log entry, a field the
// cleartext-credential detector reads, and a key the web page copies and
// labels (a unit test of the page holds its lists to this one). Each of
// them takes its names from the list below, so a new text is one line here,
// plus the extractor that fills it. The list sits in wire/ because it is the
// lowest layer that the engine, the desktop and the client all build on.
//
// Each entry is X(name, kind): `name` is the member, the record key and the
// metadata identifier; `kind` is `credential` for a text that, seen on an
// unencrypted transport, exposes a secret or a login (the
// cleartext-credential detector fires on these), `plain` otherwise. Every
// text is a std::optional<std::string>: absent when the flow never showed
// it.
//
// The list is written as three runs because the records' key orders, which
// are fixed on the wire and on disk, put older fields of their own between
// them: the wire record and the flow-log entry write the DNS answers and the
// certificate subject after the first run, the user interface's record its
// fragment flag after the second. Every record writes the runs in this
// order, so a new text goes at the end of the third run, and every record
// then writes it after `ip_options`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_fields.h"

#define QUARNEL_FLOW_PROTOCOL_TEXTS_1(X)                                                                 \
  X(snmp_community, credential) X(dhcp_hostname, plain) X(sip_from, plain) X(sip_to, plain)            \
  X(sip_call_id, plain) X(service_banner, plain) X(http_status, plain)

#define QUARNEL_FLOW_PROTOCOL_TEXTS_2(X)                                                                 \
  X(kerberos_realm, plain) X(kerberos_principal, plain) X(smb_share, plain) X(ldap_bind_dn, credential) \
  X(db_user, credential) X(radius_user, credential) X(irc_nick, plain) X(stomp_login, credential)       \
  X(redis_user, credential) X(mssql_user, credential) X(xmpp_jid, plain) X(mongodb_user, credential)    \
  X(modbus_fn, plain) X(dnp3_fn, plain) X(s7comm_fn, plain) X(iec104_asdu, plain)                        \
  X(bacnet_service, plain) X(enip_command, plain) X(opcua_endpoint, plain) X(mqtt_client, plain)         \
  X(coap_uri, plain) X(stun_user, plain)

#define QUARNEL_FLOW_PROTOCOL_TEXTS_3(X)                                                                 \
  X(netbios_name, plain) X(ipmi_user, credential) X(memcached_cmd, plain) X(ssdp_st, plain)            \
  X(dhcpv6_fqdn, plain) X(tftp_filename, plain) X(rtsp_url, plain) X(syslog_host, plain)                 \
  X(iscsi_iqn, plain) X(oracle_service, plain) X(amqp_login, credential) X(rsync_module, plain)          \
  X(smb_command, plain) X(http2_authority, plain) X(content_class, plain) X(dlp_match, plain)            \
  X(ip_options, plain)

// The whole list, in order.
#define QUARNEL_FLOW_PROTOCOL_TEXTS(X) \
  QUARNEL_FLOW_PROTOCOL_TEXTS_1(X) QUARNEL_FLOW_PROTOCOL_TEXTS_2(X) QUARNEL_FLOW_PROTOCOL_TEXTS_3(X)

// A record's members: `QUARNEL_FLOW_PROTOCOL_TEXTS_1(QUARNEL_FLOW_TEXT_MEMBER)`.
#define QUARNEL_FLOW_TEXT_MEMBER(name, kind) std::optional<std::string> name;

// The arguments after `kind` when kind is `credential`, nothing otherwise:
// how code that reads only the credentials picks them out of the list.
#define QUARNEL_FLOW_IF_CREDENTIAL(kind, ...) QUARNEL_FLOW_IF_CREDENTIAL_##kind(__VA_ARGS__)
#define QUARNEL_FLOW_IF_CREDENTIAL_credential(...) __VA_ARGS__
#define QUARNEL_FLOW_IF_CREDENTIAL_plain(...)

namespace quarnel::wire {

enum class FlowTextKind : std::uint8_t { plain, credential };

namespace flow_texts_detail {
#define QUARNEL_X(name, kind) +1
inline constexpr std::size_t run_1 = 0 QUARNEL_FLOW_PROTOCOL_TEXTS_1(QUARNEL_X);
inline constexpr std::size_t run_2 = 0 QUARNEL_FLOW_PROTOCOL_TEXTS_2(QUARNEL_X);
inline constexpr std::size_t run_3 = 0 QUARNEL_FLOW_PROTOCOL_TEXTS_3(QUARNEL_X);
#undef QUARNEL_X
}  // namespace flow_texts_detail

inline constexpr std::size_t flow_protocol_text_count =
    flow_texts_detail::run_1 + flow_texts_detail::run_2 + flow_texts_detail::run_3;

// Where each run ends in the list: the first run is [0, end[0]), the second
// [end[0], end[1]), the third [end[1], end[2]).
inline constexpr std::array<std::size_t, 3> flow_protocol_text_run_end = {
    flow_texts_detail::run_1, flow_texts_detail::run_1 + flow_texts_detail::run_2, flow_protocol_text_count};

// The keys and kinds, in list order.
inline constexpr std::array<std::string_view, flow_protocol_text_count> flow_protocol_text_keys = {
#define QUARNEL_X(name, kind) #name,
    QUARNEL_FLOW_PROTOCOL_TEXTS(QUARNEL_X)
#undef QUARNEL_X
};
inline constexpr std::array<FlowTextKind, flow_protocol_text_count> flow_protocol_text_kinds = {
#define QUARNEL_X(name, kind) FlowTextKind::kind,
    QUARNEL_FLOW_PROTOCOL_TEXTS(QUARNEL_X)
#undef QUARNEL_X
};

// The field-table entries of every text of `Record`, in list order, each
// optional on reading and written by the rule `omit_of(key)` gives (a
// record whose older texts are written as null when absent says which).
template <typename Record, typename OmitOf>
constexpr auto flow_protocol_text_fields(OmitOf omit_of) {
  using Field = common::RecordField<Record, std::optional<std::string>>;
  const std::array<Field, flow_protocol_text_count> entries = {{
#define QUARNEL_X(name, kind) Field{#name, &Record::name, common::Presence::optional, omit_of(#name)},
      QUARNEL_FLOW_PROTOCOL_TEXTS(QUARNEL_X)
#undef QUARNEL_X
  }};
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return common::field_list(entries[I]...);
  }(std::make_index_sequence<flow_protocol_text_count>{});
}

// The entries of run `Run` (0, 1 or 2) alone, for a record that writes
// fields of its own after it.
template <std::size_t Run, typename Record, typename OmitOf>
constexpr auto flow_protocol_text_run(OmitOf omit_of) {
  static_assert(Run < flow_protocol_text_run_end.size());
  constexpr std::size_t from = Run == 0 ? 0 : flow_protocol_text_run_end[Run - 1];
  return common::field_slice<from, flow_protocol_text_run_end[Run]>(flow_protocol_text_fields<Record>(omit_of));
}

}  // namespace quarnel::wire

// The list of optional texts a flow carries, in their fixed order.
//
// The texts are not members: FlowMetaTexts packs them into one buffer under
// an identifier each. One X-macro list drives the identifiers, their record
// names and the named accessors of FlowMetadata, so the order is written
// down exactly once. The per-protocol texts in it are the list of
// wire/flow_protocol_texts.h, run by run, so a text added there is a
// metadata text too; each entry is X(name, kind) like that list's. The
// facts that are members of FlowMetadata have a field table instead
// (flow_event_record.h).
#pragma once

#include "wire/flow_protocol_texts.h"

#define QUARNEL_FLOW_META_TEXTS(X)                                                                      \
  X(tls_sni, plain) X(http_host, plain) X(ja4, plain) X(ja4s, plain) X(http_method, plain)            \
  X(http_path, plain) X(http_user_agent, plain) X(tls_alpn, plain) X(dns_qname, plain)                 \
  X(dns_answers, plain) X(tls_cert_subject, plain) X(ssh_banner, plain)                                \
  QUARNEL_FLOW_PROTOCOL_TEXTS_1(X) QUARNEL_FLOW_PROTOCOL_TEXTS_2(X) X(rdp_cookie, plain)                \
  QUARNEL_FLOW_PROTOCOL_TEXTS_3(X) X(tcp_opts_fp, plain) X(ja3, plain) X(ja3s, plain) X(ja4h, plain)   \
  X(payload_preview, plain)

#include "dns/message.h"

#include <fmt/core.h>

namespace quarnel::dns {

namespace {

const char* known_type_name(std::uint16_t t) {
  switch (static_cast<RecordType>(t)) {
    case RecordType::A: return "A";
    case RecordType::NS: return "NS";
    case RecordType::MD: return "MD";
    case RecordType::MF: return "MF";
    case RecordType::CNAME: return "CNAME";
    case RecordType::SOA: return "SOA";
    case RecordType::MB: return "MB";
    case RecordType::MG: return "MG";
    case RecordType::MR: return "MR";
    case RecordType::NULL_: return "NULL";
    case RecordType::WKS: return "WKS";
    case RecordType::PTR: return "PTR";
    case RecordType::HINFO: return "HINFO";
    case RecordType::MINFO: return "MINFO";
    case RecordType::MX: return "MX";
    case RecordType::TXT: return "TXT";
    case RecordType::RP: return "RP";
    case RecordType::AFSDB: return "AFSDB";
    case RecordType::SIG: return "SIG";
    case RecordType::KEY: return "KEY";
    case RecordType::AAAA: return "AAAA";
    case RecordType::LOC: return "LOC";
    case RecordType::SRV: return "SRV";
    case RecordType::NAPTR: return "NAPTR";
    case RecordType::KX: return "KX";
    case RecordType::CERT: return "CERT";
    case RecordType::DNAME: return "DNAME";
    case RecordType::OPT: return "OPT";
    case RecordType::APL: return "APL";
    case RecordType::DS: return "DS";
    case RecordType::SSHFP: return "SSHFP";
    case RecordType::IPSECKEY: return "IPSECKEY";
    case RecordType::RRSIG: return "RRSIG";
    case RecordType::NSEC: return "NSEC";
    case RecordType::DNSKEY: return "DNSKEY";
    case RecordType::DHCID: return "DHCID";
    case RecordType::NSEC3: return "NSEC3";
    case RecordType::NSEC3PARAM: return "NSEC3PARAM";
    case RecordType::TLSA: return "TLSA";
    case RecordType::SMIMEA: return "SMIMEA";
    case RecordType::HIP: return "HIP";
    case RecordType::CDS: return "CDS";
    case RecordType::CDNSKEY: return "CDNSKEY";
    case RecordType::OPENPGPKEY: return "OPENPGPKEY";
    case RecordType::CSYNC: return "CSYNC";
    case RecordType::ZONEMD: return "ZONEMD";
    case RecordType::SVCB: return "SVCB";
    case RecordType::HTTPS: return "HTTPS";
    case RecordType::SPF: return "SPF";
    case RecordType::TKEY: return "TKEY";
    case RecordType::TSIG: return "TSIG";
    case RecordType::IXFR: return "IXFR";
    case RecordType::AXFR: return "AXFR";
    case RecordType::ANY: return "ANY";
    case RecordType::URI: return "URI";
    case RecordType::CAA: return "CAA";
  }
  return nullptr;
}

const char* known_rcode_name(std::uint16_t c) {
  switch (static_cast<ResponseCode>(c)) {
    case ResponseCode::NoError: return "NoError";
    case ResponseCode::FormErr: return "FormErr";
    case ResponseCode::ServFail: return "ServFail";
    case ResponseCode::NXDomain: return "NXDomain";
    case ResponseCode::NotImp: return "NotImp";
    case ResponseCode::Refused: return "Refused";
    case ResponseCode::YXDomain: return "YXDomain";
    case ResponseCode::YXRRSet: return "YXRRSet";
    case ResponseCode::NXRRSet: return "NXRRSet";
    case ResponseCode::NotAuth: return "NotAuth";
    case ResponseCode::NotZone: return "NotZone";
    case ResponseCode::BADVERS: return "BADVERS";
    case ResponseCode::BADKEY: return "BADKEY";
    case ResponseCode::BADTIME: return "BADTIME";
    case ResponseCode::BADMODE: return "BADMODE";
    case ResponseCode::BADNAME: return "BADNAME";
    case ResponseCode::BADALG: return "BADALG";
    case ResponseCode::BADTRUNC: return "BADTRUNC";
    case ResponseCode::BADCOOKIE: return "BADCOOKIE";
  }
  return nullptr;
}

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& b, std::uint32_t v) {
  put_u16(b, static_cast<std::uint16_t>(v >> 16));
  put_u16(b, static_cast<std::uint16_t>(v));
}
void put_name(Bytes& b, const Name& n) { b.insert(b.end(), n.wire().begin(), n.wire().end()); }

}  // namespace

std::string record_type_name(RecordType type) {
  auto v = static_cast<std::uint16_t>(type);
  if (const char* n = known_type_name(v)) return n;
  return fmt::format("Unknown({})", v);
}

std::string response_code_name(ResponseCode code) {
  auto v = static_cast<std::uint16_t>(code);
  if (const char* n = known_rcode_name(v)) return n;
  return fmt::format("Unknown({})", v);
}

Record make_a_record(Name name, std::uint32_t ttl, std::array<std::uint8_t, 4> addr) {
  return Record{std::move(name), RecordType::A, dns_class::IN, ttl, Bytes(addr.begin(), addr.end())};
}

Record make_soa_record(Name zone, std::uint32_t ttl, const Name& mname, const Name& rname, std::uint32_t serial,
                       std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire, std::uint32_t minimum) {
  Bytes data;
  put_name(data, mname);
  put_name(data, rname);
  for (std::uint32_t v : {serial, refresh, retry, expire, minimum}) put_u32(data, v);
  return Record{std::move(zone), RecordType::SOA, dns_class::IN, ttl, std::move(data)};
}

Record make_name_record(Name name, RecordType type, std::uint32_t ttl, const Name& target) {
  Bytes data;
  put_name(data, target);
  return Record{std::move(name), type, dns_class::IN, ttl, std::move(data)};
}

Record make_txt_record(Name name, std::uint32_t ttl, std::string_view text) {
  Bytes data;
  // Character-strings hold at most 255 bytes each; longer texts are split.
  do {
    std::size_t n = std::min<std::size_t>(text.size(), 255);
    data.push_back(static_cast<std::uint8_t>(n));
    data.insert(data.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    text.remove_prefix(n);
  } while (!text.empty());
  return Record{std::move(name), RecordType::TXT, dns_class::IN, ttl, std::move(data)};
}

std::optional<std::uint32_t> soa_minimum(const Record& record) {
  // The data is two uncompressed names and five 32-bit fields; `minimum` is the last.
  if (record.type != RecordType::SOA || record.rdata.size() < 22) return std::nullopt;
  const auto* p = record.rdata.data() + record.rdata.size() - 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Message make_query(Name name, RecordType type, std::uint16_t id) {
  Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back(Question{std::move(name), type, dns_class::IN});
  return m;
}

bool answers_questions(const Message& request, const Message& answer) {
  if (!answer.header.response || answer.questions.size() != request.questions.size()) return false;
  for (std::size_t i = 0; i < request.questions.size(); ++i) {
    const Question& q = request.questions[i];
    const Question& a = answer.questions[i];
    if (q.type != a.type || q.qclass != a.qclass || !q.name.equals_ignore_case(a.name)) return false;
  }
  return true;
}

Message make_response(const Message& query, ResponseCode rcode) {
  Message m;
  m.header.id = query.header.id;
  m.header.response = true;
  m.header.opcode = query.header.opcode;
  m.header.recursion_desired = query.header.recursion_desired;
  m.header.recursion_available = true;
  m.header.checking_disabled = query.header.checking_disabled;
  m.header.rcode = rcode;
  m.questions = query.questions;
  if (query.edns) {
    Edns e;
    e.udp_payload_size = query.edns->udp_payload_size;
    e.dnssec_ok = query.edns->dnssec_ok;
    m.edns = e;
  }
  return m;
}

}  // namespace quarnel::dns

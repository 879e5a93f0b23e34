// DNS messages: the parsed form of RFC 1035 wire messages with EDNS(0).
//
// The model is deliberately flat. Record data is kept as its uncompressed wire
// bytes (names inside the data of the classic record types are decompressed
// when read and may be compressed again when written), so unknown record
// types survive a round trip byte for byte and the model never needs a case
// per type. The OPT pseudo-record is lifted out of the additional section into
// `edns`, and its extended response-code bits are merged into `rcode`.
//
// Text forms are those shown in logs and the query log: record types by their
// mnemonic ("A", "AAAA", "MX"; "Unknown(n)" for a number without one) and
// response codes as "NoError", "FormErr", "ServFail", "NXDomain", "NotImp",
// "Refused" ... ("Unknown(n)" likewise).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_name.h"

namespace quarnel::dns {

using Bytes = std::vector<std::uint8_t>;

// Any 16-bit value is a valid RecordType; the named ones are those with a mnemonic.
enum class RecordType : std::uint16_t {
  A = 1, NS = 2, MD = 3, MF = 4, CNAME = 5, SOA = 6, MB = 7, MG = 8, MR = 9, NULL_ = 10, WKS = 11,
  PTR = 12, HINFO = 13, MINFO = 14, MX = 15, TXT = 16, RP = 17, AFSDB = 18, SIG = 24, KEY = 25,
  AAAA = 28, LOC = 29, SRV = 33, NAPTR = 35, KX = 36, CERT = 37, DNAME = 39, OPT = 41, APL = 42,
  DS = 43, SSHFP = 44, IPSECKEY = 45, RRSIG = 46, NSEC = 47, DNSKEY = 48, DHCID = 49, NSEC3 = 50,
  NSEC3PARAM = 51, TLSA = 52, SMIMEA = 53, HIP = 55, CDS = 59, CDNSKEY = 60, OPENPGPKEY = 61,
  CSYNC = 62, ZONEMD = 63, SVCB = 64, HTTPS = 65, SPF = 99, TKEY = 249, TSIG = 250, IXFR = 251,
  AXFR = 252, ANY = 255, URI = 256, CAA = 257,
};

// 12-bit response code: 4 bits in the header, 8 more in the OPT record.
enum class ResponseCode : std::uint16_t {
  NoError = 0, FormErr = 1, ServFail = 2, NXDomain = 3, NotImp = 4, Refused = 5, YXDomain = 6,
  YXRRSet = 7, NXRRSet = 8, NotAuth = 9, NotZone = 10, BADVERS = 16, BADKEY = 17, BADTIME = 18,
  BADMODE = 19, BADNAME = 20, BADALG = 21, BADTRUNC = 22, BADCOOKIE = 23,
};

namespace dns_class {
inline constexpr std::uint16_t IN = 1;
inline constexpr std::uint16_t CH = 3;
inline constexpr std::uint16_t HS = 4;
inline constexpr std::uint16_t ANY = 255;
}  // namespace dns_class

std::string record_type_name(RecordType type);
std::string response_code_name(ResponseCode code);

struct Header {
  std::uint16_t id = 0;
  bool response = false;             // QR
  std::uint8_t opcode = 0;           // 4 bits
  bool authoritative = false;        // AA
  bool truncated = false;            // TC
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool z = false;                    // reserved bit, kept as received
  bool authentic_data = false;       // AD
  bool checking_disabled = false;    // CD
  ResponseCode rcode = ResponseCode::NoError;

  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  RecordType type = RecordType::A;
  std::uint16_t qclass = dns_class::IN;

  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  RecordType type = RecordType::A;
  std::uint16_t rclass = dns_class::IN;
  std::uint32_t ttl = 0;
  Bytes rdata;  // uncompressed wire form

  bool operator==(const Record&) const = default;
};

struct Edns {
  std::uint16_t udp_payload_size = 1232;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t flags = 0;  // the 15 flag bits after DO, kept as received
  Bytes options;            // the OPT record's data, options as received

  bool operator==(const Edns&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // without the OPT record
  std::optional<Edns> edns;

  bool operator==(const Message&) const = default;
};

// --- building and reading records ---------------------------------------

Record make_a_record(Name name, std::uint32_t ttl, std::array<std::uint8_t, 4> addr);
Record make_soa_record(Name zone, std::uint32_t ttl, const Name& mname, const Name& rname, std::uint32_t serial,
                       std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire, std::uint32_t minimum);
// Record data holding a single name (CNAME, NS, PTR, DNAME).
Record make_name_record(Name name, RecordType type, std::uint32_t ttl, const Name& target);
Record make_txt_record(Name name, std::uint32_t ttl, std::string_view text);

// The `minimum` field of an SOA record; none for another type or bad data.
std::optional<std::uint32_t> soa_minimum(const Record& record);

// A recursive query for one name and type, RD set.
Message make_query(Name name, RecordType type, std::uint16_t id = 0);
// A response to `query`: same ID, opcode, RD and questions (and EDNS when the
// query had it), QR and RA set, the given code, empty record sections.
Message make_response(const Message& query, ResponseCode rcode);
// Whether `answer` is a response to the questions of `request`: QR set, as
// many questions, and each with the same type and class and a name equal but
// for ASCII letter case. An upstream's answer is cached under the request's
// question, so one that answers another question must never get that far.
bool answers_questions(const Message& request, const Message& answer);

}  // namespace quarnel::dns

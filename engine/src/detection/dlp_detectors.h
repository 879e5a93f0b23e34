// Data-loss detectors: recognise sensitive data in cleartext payload.
//
// Four pure detectors (payment card numbers, cloud access key identifiers,
// PEM private keys, JSON Web Tokens) in a fixed table, so the payload
// classifier can run them in order and report them by name. The patterns are
// matched over raw bytes, one byte being one character: a byte outside ASCII
// is simply not a digit or letter, so it counts as a boundary. They are
// compiled once per process on first use (RE2, linear time on any input).
#pragma once

#include <array>
#include <string_view>

#include "common/bytes.h"

namespace quarnel::detection {

using common::ByteView;

// True when a 13 to 19 digit number (single spaces or hyphens allowed between
// digits, no digit touching it) passes the Luhn check.
bool detect_credit_card(ByteView data);
// True when an access key identifier (AKIA or ASIA and 16 upper-case letters
// or digits, bounded on both sides) occurs.
bool detect_aws_access_key(ByteView data);
// True when both a PEM opening boundary and the end of a private-key label
// occur, in any order.
bool detect_private_key(ByteView data);
// True when a three-segment token's header decodes to a JSON object with an
// "alg" member.
bool detect_jwt(ByteView data);

struct DlpDetector {
  std::string_view name;
  bool (*detect)(ByteView);
};

inline constexpr std::array<DlpDetector, 4> kDlpDetectors{{
    {"credit-card", detect_credit_card},
    {"aws-access-key", detect_aws_access_key},
    {"private-key", detect_private_key},
    {"jwt", detect_jwt},
}};

// The patterns as compiled, for tests that pin them.
std::string_view dlp_card_pattern();
std::string_view dlp_access_key_pattern();
std::string_view dlp_token_pattern();

// Whether `data` holds 13 digits in a row, single spaces or hyphens allowed
// between them: what every payment-card match contains (the detector's
// cheap first step).
bool may_hold_card_number(ByteView data);

// The Luhn check over a string of ASCII digits.
bool luhn_valid(std::string_view digits);

}  // namespace quarnel::detection

#include "detection/dlp_detectors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include <string>
#include <vector>

namespace quarnel::detection {
namespace {

ByteView bytes(std::string_view s) { return common::as_bytes(s); }

struct Case {
  std::string text;
  bool fires;
};

void run_table(bool (*detect)(ByteView), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(detect(bytes(c.text)), c.fires) << testing::PrintToString(c.text);
  }
}

TEST(DlpDetectors, TableOrderAndNames) {
  ASSERT_EQ(kDlpDetectors.size(), 4u);
  EXPECT_EQ(kDlpDetectors[0].name, "credit-card");
  EXPECT_EQ(kDlpDetectors[1].name, "aws-access-key");
  EXPECT_EQ(kDlpDetectors[2].name, "private-key");
  EXPECT_EQ(kDlpDetectors[3].name, "jwt");
  EXPECT_EQ(kDlpDetectors[0].detect, &detect_credit_card);
  EXPECT_EQ(kDlpDetectors[3].detect, &detect_jwt);
}

TEST(DlpDetectors, PatternsAreTheFixedOnes) {
  EXPECT_EQ(dlp_card_pattern(), "(?:^|[^0-9])((?:[0-9][ -]?){12,18}[0-9])(?:[^0-9]|$)");
  EXPECT_EQ(dlp_card_pattern().size(), 52u);
  EXPECT_EQ(dlp_access_key_pattern().size(), 51u);
  EXPECT_EQ(dlp_token_pattern(),
            "(?:^|[^A-Za-z0-9_-])(eyJ[A-Za-z0-9_-]{6,}\\.[A-Za-z0-9_-]{6,}\\.[A-Za-z0-9_-]{6,})");
  EXPECT_EQ(dlp_token_pattern().size(), 80u);
}

TEST(DlpDetectors, Luhn) {
  EXPECT_TRUE(luhn_valid("4111111111111111"));
  EXPECT_TRUE(luhn_valid("79927398713"));
  EXPECT_FALSE(luhn_valid("79927398710"));
  EXPECT_FALSE(luhn_valid("4111111111111112"));
}

TEST(DlpDetectors, CreditCard) {
  run_table(detect_credit_card,
            {
                {"4111 1111 1111 1111", true},
                {"4111-1111-1111-1111", true},
                {"4111111111111111", true},
                {"card=4111 1111 1111 1111;", true},
                {"4111 1111 1111 1112", false},  // one digit changed
                {"4111  1111 1111 1111", false},  // two spaces break the run
                {"41111111111111111111", false},  // 20 digits
                {"x4111111111111111y", true},     // glued to letters
                {"54111111111111111", false},     // glued to another digit: 17 digits, Luhn fails
                {"378282246310005", true},        // 15-digit card
                {"411111111111", false},          // 12 digits is too short
                {"", false},
                // Non-overlapping candidates: the '-' that ends the first
                // (failing) number cannot also start the second one.
                {"4111111111111112-4111111111111111", false},
                {"4111111111111112 -4111111111111111", true},
                {"\xff" "4111111111111111" "\x80", true},  // non-ASCII bytes are boundaries
            });
}

TEST(DlpDetectors, CardPrefilterNeedsThirteenDigitsInARun) {
  run_table(may_hold_card_number, {
                                      {"1234567890123", true},
                                      {"123456789012", false},
                                      {"1234 5678-9012 3", true},
                                      {"1234  5678 9012 3", false},  // two separators end the run
                                      {"1234 -5678 9012 3", false},
                                      {" -1234567890123", true},
                                      {"123456789012x3", false},
                                      {"", false},
                                  });
}

// The first step skips ahead over bytes that cannot be in a run; it must say
// what a plain byte-by-byte count says on every input: runs at the start,
// the end and across the places it looks at, long stretches of separators,
// binary bytes.
TEST(DlpDetectors, CardPrefilterSkippingAgreesWithAPlainCount) {
  const auto plain = [](std::string_view text) {
    unsigned digits = 0;
    bool after_separator = false;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= '0' && c <= '9') {
        if (++digits == 13) return true;
        after_separator = false;
      } else if ((c == ' ' || c == '-') && digits != 0 && !after_separator) {
        after_separator = true;
      } else {
        digits = 0;
        after_separator = false;
      }
    }
    return false;
  };
  std::vector<std::string> texts = {
      std::string(12, '1') + "x" + std::string(13, '2'),
      "x" + std::string(13, '3'),
      std::string(13, '4') + "x",
      std::string(30, ' ') + std::string(13, '5'),
      "12-34-56-78-90-12-3",
      "1-2-3-4-5-6-7-8-9-0-1-2--3",
      std::string(25, '-'),
      "abcdefghijkl1234567890123",
  };
  std::mt19937 rng(7);
  // Alphabets from mostly-digits to binary, so hits and near misses both occur.
  const std::vector<std::string> alphabets = {"0123456789 -", "0123456789012345678 -x", "09 -ab\x80\xff"};
  for (int i = 0; i < 30'000; ++i) {
    std::string text(rng() % 90, '\0');
    if (i % 4 == 3) {
      for (char& c : text) c = static_cast<char>(rng());
    } else {
      const std::string& a = alphabets[static_cast<std::size_t>(i) % 3];
      for (char& c : text) c = a[rng() % a.size()];
    }
    texts.push_back(std::move(text));
  }
  int hits = 0;
  for (const auto& t : texts) {
    const bool expected = plain(t);
    hits += expected ? 1 : 0;
    ASSERT_EQ(may_hold_card_number(bytes(t)), expected) << testing::PrintToString(t);
  }
  EXPECT_GT(hits, 1'000);
}

// Whatever the card pattern matches, the cheap first step lets through: on
// random text over the characters that matter, every match of the pattern
// is also a prefilter hit.
TEST(DlpDetectors, CardPrefilterNeverRefusesAPatternMatch) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 card(re2::StringPiece(dlp_card_pattern().data(), dlp_card_pattern().size()), options);
  ASSERT_TRUE(card.ok());
  std::mt19937 rng(41);
  const std::string_view alphabet = "0123456789012345678901234567890123456789 -  --x";
  int matched = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    if (!RE2::PartialMatch(text, card)) continue;
    ++matched;
    ASSERT_TRUE(may_hold_card_number(bytes(text))) << testing::PrintToString(text);
  }
  EXPECT_GT(matched, 1'000);  // the alphabet makes matches common enough to mean something
}

TEST(DlpDetectors, AwsAccessKey) {
  run_table(detect_aws_access_key,
            {
                {"AKIAIOSFODNN7EXAMPLE", true},
                {"key=AKIAIOSFODNN7EXAMPLEa", true},      // followed by a lower-case letter
                {"AKIAIOSFODNN7EXAMPLEX", false},         // a 17th upper-case character
                {"AKIAIOSFODNN7EXAMPLE7", false},         // or digit
                {"ASIAIOSFODNN7EXAMPLE", true},           // temporary-key prefix
                {"ABIAIOSFODNN7EXAMPLE", false},
                {"XAKIAIOSFODNN7EXAMPLE", false},         // glued on the left
                {"xAKIAIOSFODNN7EXAMPLE ", true},
                {"AKIAIOSFODNN7EXAMPL", false},           // 15 characters
                {"akiaiosfodnn7example", false},
            });
}

TEST(DlpDetectors, PrivateKey) {
  run_table(detect_private_key,
            {
                {"-----BEGIN RSA PRIVATE KEY-----\nMIIE...\n-----END RSA PRIVATE KEY-----\n", true},
                {"-----BEGIN \nPRIVATE KEY-----", true},
                {"PRIVATE KEY----- then later -----BEGIN ", true},  // reverse order
                {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", false},
                {"PRIVATE KEY-----", false},
                {"-----BEGIN", false},
                {"", false},
            });
}

TEST(DlpDetectors, Jwt) {
  // {"alg":"HS256","typ":"JWT"}
  const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string token = header + ".eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  // {"typ":"JWT"} has no alg member.
  const std::string no_alg = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiIxIn0.abcdefgh";
  run_table(detect_jwt,
            {
                {token, true},
                {"Authorization: Bearer " + token + "\r\n", true},
                {no_alg, false},
                {header + ".abcde.abcdefgh", false},  // a 5-character segment
                {"x" + token, false},                 // glued to a token character
                {"-" + token, false},
                {"." + token, true},
                {"eyJhbGciOiAi.abcdefgh.abcdefgh", true},  // {"alg": " is enough
                {"eyJhbGci.abcdefgh.abcdefgh", false},     // header segment of 5 after eyJ
                {"eyJhbGdvIjoxfQ.abcdefgh.abcdefgh", false},  // {"algo":1}
                {"eyJ_____.abcdefgh.abcdefgh", false},  // not UTF-8
                {no_alg + " " + token, true},           // second candidate fires
            });
}

}  // namespace
}  // namespace quarnel::detection

// Helpers shared by the post-quantum tests: hex, the official vector files
// and random inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/testing/project_file.h"

namespace quarnel::crypto::pq::testing {

inline std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = common::hex_digit_value(s[i]), lo = common::hex_digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) throw std::runtime_error("bad hex");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

template <typename Container>
std::string hex(const Container& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[static_cast<std::uint8_t>(c) >> 4]);
    s.push_back(d[static_cast<std::uint8_t>(c) & 15]);
  }
  return s;
}

// Loads the official vector file <name> kept in tests/data/acvp; the test
// fails when the file is missing.
inline nlohmann::json load_vectors(const std::string& name) {
  const auto path = common::testing::project_file("engine/src/crypto/pq/tests/data/acvp") / name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "vector file " << path << " not found";
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

}  // namespace quarnel::crypto::pq::testing

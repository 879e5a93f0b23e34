// An in-memory zone for the test upstreams: names and types mapped to
// records; a query for anything else gets NXDOMAIN. Answers carry the
// query's ID and question, as a real upstream's do.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dns/codec.h"
#include "dns/message.h"

namespace quarnel::dns::testing {

class TestZone {
 public:
  void add(Record record) {
    std::lock_guard lock(mu_);
    std::string key = lower(record.name.to_text());
    records_[{key, static_cast<std::uint16_t>(record.type)}].push_back(std::move(record));
  }
  void add_a(std::string_view name, std::array<std::uint8_t, 4> addr, std::uint32_t ttl = 300) {
    add(make_a_record(*Name::from_text(name), ttl, addr));
  }

  // From now on a question for `asked` gets the answer to `answered`,
  // question included: an upstream that mixes up its replies.
  void mix_up(std::string_view asked, std::string_view answered) {
    std::lock_guard lock(mu_);
    mixed_up_[lower(Name::from_text(asked)->to_text())] = *Name::from_text(answered);
  }

  Message answer(const Message& asked) const {
    if (asked.questions.empty()) return make_response(asked, ResponseCode::FormErr);
    std::lock_guard lock(mu_);
    Message query = asked;
    if (auto m = mixed_up_.find(lower(query.questions[0].name.to_text())); m != mixed_up_.end())
      query.questions[0].name = m->second;
    const Question& q = query.questions[0];
    auto it = records_.find({lower(q.name.to_text()), static_cast<std::uint16_t>(q.type)});
    if (it == records_.end()) return make_response(query, ResponseCode::NXDomain);
    Message out = make_response(query, ResponseCode::NoError);
    out.answers = it->second;
    return out;
  }
  // The wire answer to a wire query; an unparsable query gets nothing.
  std::optional<Bytes> answer_wire(std::span<const std::uint8_t> query) const {
    auto q = parse_message(query);
    if (!q) return std::nullopt;
    auto bytes = serialize_message(answer(*q));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  }
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Record>> records_;
  std::map<std::string, Name> mixed_up_;
};

}  // namespace quarnel::dns::testing

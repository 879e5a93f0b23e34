#include "dns/wire_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "dns/codec.h"
#include "dns/query_log.h"
#include "dns/replies.h"
#include "dns/response_cache.h"

namespace quarnel::dns::wire_answer_test {
namespace {

using namespace std::chrono_literals;

Name N(std::string_view text) { return *Name::from_text(text); }
Bytes wire(const Message& m) { return *serialize_message(m); }

Message query_for(std::string_view name, RecordType type, std::uint16_t id, bool edns) {
  Message q = make_query(N(name), type, id);
  if (edns) {
    q.edns = Edns{};
    q.edns->udp_payload_size = 4096;
  }
  return q;
}

// An upstream's answer to `asked`: a CNAME chain, so that record owners and
// the CNAME target are compressed against the question name.
Message upstream_answer(const Message& asked) {
  Message a = make_response(asked, ResponseCode::NoError);
  a.header.id = 0xBEEF;
  const Name& qname = asked.questions[0].name;
  a.answers.push_back(make_name_record(qname, RecordType::CNAME, 300, N("edge.cdn.example.net")));
  a.answers.push_back(make_a_record(N("edge.cdn.example.net"), 60, {192, 0, 2, 1}));
  return a;
}

TEST(WireQuery, ClassifyAndViewTellWhatTheLoopMayAnswer) {
  Bytes plain = wire(query_for("www.example.com", RecordType::A, 7, false));
  Bytes with_opt = wire(query_for("www.example.com", RecordType::AAAA, 7, true));
  auto flags = [](Bytes b, std::uint8_t byte2) {
    b[2] = byte2;
    return b;
  };
  Message two = query_for("a.example", RecordType::A, 1, false);
  two.questions.push_back(two.questions[0]);
  Message with_answer = query_for("a.example", RecordType::A, 1, false);
  with_answer.answers.push_back(make_a_record(N("a.example"), 1, {1, 1, 1, 1}));
  Message with_extra = query_for("a.example", RecordType::A, 1, true);
  with_extra.additionals.push_back(make_a_record(N("a.example"), 1, {1, 1, 1, 1}));
  Bytes compressed = plain;  // the question name as a pointer
  compressed.resize(12);
  compressed.insert(compressed.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  Bytes long_label = plain;
  long_label[12] = 64;
  Bytes cut_opt = with_opt;
  cut_opt.pop_back();  // the OPT record's fixed part cut short

  struct Case {
    const char* what;
    Bytes bytes;
    QueryDisposition disposition;
    bool simple;
  } cases[] = {
      {"plain query", plain, QueryDisposition::Handle, true},
      {"query with OPT", with_opt, QueryDisposition::Handle, true},
      {"11 bytes", Bytes(plain.begin(), plain.begin() + 11), QueryDisposition::Drop, false},
      {"response (QR set)", flags(plain, 0x81), QueryDisposition::Drop, false},
      {"NOTIFY (opcode 4)", flags(plain, 0x20), QueryDisposition::NotImp, false},
      {"UPDATE (opcode 5)", flags(plain, 0x28), QueryDisposition::NotImp, false},
      {"two questions", wire(two), QueryDisposition::Handle, false},
      {"an answer record", wire(with_answer), QueryDisposition::Handle, false},
      {"an additional record besides OPT", wire(with_extra), QueryDisposition::Handle, false},
      {"compressed question name", compressed, QueryDisposition::Handle, false},
      {"label longer than 63", long_label, QueryDisposition::Handle, false},
      {"OPT cut short", cut_opt, QueryDisposition::Handle, false},
      {"question cut short", Bytes(plain.begin(), plain.end() - 1), QueryDisposition::Handle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_query(c.bytes), c.disposition);
    EXPECT_EQ(view_simple_query(c.bytes).has_value(), c.simple);
  }
  auto view = view_simple_query(with_opt);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->name_length, 17u);
  EXPECT_EQ(view->qtype, 28);
  EXPECT_EQ(view->qclass, 1);
  EXPECT_TRUE(view->has_opt);
  EXPECT_EQ(view->id(), 7);
}

TEST(WireQuery, NotImpAndTruncatedReplies) {
  Bytes q = wire(query_for("a.example", RecordType::A, 0xABCD, true));
  q[2] = 0x21;  // opcode 4 (NOTIFY), RD
  std::uint8_t out[2048];
  ASSERT_EQ(write_notimp_reply(q, out), 12u);
  EXPECT_EQ(Bytes(out, out + 12), (Bytes{0xAB, 0xCD, 0xA1, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(write_notimp_reply(Bytes(11, 0), out), 0u);

  Bytes plain = wire(query_for("a.example", RecordType::A, 0x0102, true));
  const std::size_t n = write_truncated_reply(plain, out);
  EXPECT_EQ(Bytes(out, out + n), *build_truncated_reply(plain));
  EXPECT_EQ(write_truncated_reply(plain, std::span<std::uint8_t>(out, plain.size() - 1)), 0u);
}

// The answer as the receive loop sends it for `q`.
Bytes fitted(const WireAnswer& a, const Bytes& q) {
  auto view = view_simple_query(q);
  EXPECT_TRUE(view);
  if (!view) return {};
  Bytes out(2048);
  const std::size_t n = fit_wire_answer(a, *view, out);
  out.resize(n);
  return out;
}

TEST(WireAnswerFit, FirstAskerGetsTheUpstreamBytesUnchanged) {
  for (bool edns : {false, true}) {
    Message q = query_for("www.example.com", RecordType::A, 0x1111, edns);
    Message a = upstream_answer(q);
    auto stored = make_wire_answer(a);
    ASSERT_TRUE(stored);
    Message expected = a;
    expected.header.id = 0x1111;
    EXPECT_EQ(fitted(*stored, wire(q)), wire(expected)) << "edns " << edns;
  }
}

TEST(WireAnswerFit, AnotherAskerGetsItsOwnIdCaseRdAndOpt) {
  // Stored from a query with EDNS and RD, in lower case.
  Message first = query_for("www.example.com", RecordType::A, 0x1111, true);
  auto stored = make_wire_answer(upstream_answer(first));
  ASSERT_TRUE(stored);

  // Mixed case, no EDNS, RD clear.
  Message second = query_for("wWw.ExAmple.cOm", RecordType::A, 0x2222, false);
  second.header.recursion_desired = false;
  Bytes out = fitted(*stored, wire(second));
  auto m = parse_message(out);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->header.id, 0x2222);
  EXPECT_FALSE(m->header.recursion_desired);
  EXPECT_TRUE(m->header.recursion_available);
  EXPECT_FALSE(m->edns);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.wire(), N("wWw.ExAmple.cOm").wire());  // byte for byte, as asked
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name.wire(), N("wWw.ExAmple.cOm").wire());  // through the compression pointer
  EXPECT_EQ(m->answers[1].rdata, (Bytes{192, 0, 2, 1}));

  // Stored without EDNS, asked with it: a plain OPT record is added.
  auto stored_plain = make_wire_answer(upstream_answer(query_for("www.example.com", RecordType::A, 1, false)));
  ASSERT_TRUE(stored_plain);
  Bytes with_opt = fitted(*stored_plain, wire(query_for("www.example.com", RecordType::A, 3, true)));
  ASSERT_GE(with_opt.size(), 11u);
  EXPECT_EQ(Bytes(with_opt.end() - 11, with_opt.end()), (Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}));
  auto back = parse_message(with_opt);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->edns);
  EXPECT_EQ(back->edns->udp_payload_size, 1232);
  EXPECT_EQ(back->answers.size(), 2u);
}

TEST(WireAnswerFit, RefusesAnotherQuestionAndReportsSizeWhenTooSmall) {
  auto stored = make_wire_answer(upstream_answer(query_for("www.example.com", RecordType::A, 1, false)));
  ASSERT_TRUE(stored);
  Bytes out(2048);
  for (auto [name, type] : {std::pair{"www.example.org", RecordType::A}, {"www.example.com", RecordType::AAAA},
                            {"ww.example.com", RecordType::A}}) {
    auto q = wire(query_for(name, type, 1, false));
    EXPECT_EQ(fit_wire_answer(*stored, *view_simple_query(q), out), 0u) << name;
  }
  auto q = wire(query_for("www.example.com", RecordType::A, 1, false));
  const std::size_t need = fit_wire_answer(*stored, *view_simple_query(q), out);
  ASSERT_GT(need, 12u);
  Bytes small(need - 1, 0xEE);
  EXPECT_EQ(fit_wire_answer(*stored, *view_simple_query(q), small), need);
  EXPECT_EQ(small, Bytes(need - 1, 0xEE));  // nothing written

  // An answer without exactly one question is never fitted.
  Message none = upstream_answer(query_for("www.example.com", RecordType::A, 1, false));
  none.questions.clear();
  auto unfit = make_wire_answer(none);
  ASSERT_TRUE(unfit);
  EXPECT_FALSE(unfit->fittable());
  EXPECT_EQ(fit_wire_answer(*unfit, *view_simple_query(q), out), 0u);
}

// The receive loop writes each reply over its query, in the buffer the
// query came in: every reply made that way must be byte for byte the one
// made into a buffer of its own, and a reply that does not fit, or an answer
// to another question, must leave the query as it was.
TEST(WireAnswerFit, WrittenOverTheQueryGivesTheSameBytes) {
  const Message stored_from = query_for("www.example.com", RecordType::A, 0x1111, true);
  auto stored = make_wire_answer(upstream_answer(stored_from));
  auto stored_plain = make_wire_answer(upstream_answer(query_for("www.example.com", RecordType::A, 1, false)));
  ASSERT_TRUE(stored && stored_plain);
  struct Case {
    const char* what;
    const WireAnswer* answer;
    Message query;
  };
  Message rd_clear = query_for("WWW.example.COM", RecordType::A, 0x3333, false);
  rd_clear.header.recursion_desired = false;
  const std::vector<Case> cases = {
      {"same case, EDNS", &*stored, query_for("www.example.com", RecordType::A, 0x2222, true)},
      {"mixed case, no EDNS, RD clear", &*stored, rd_clear},
      {"EDNS asked, none stored", &*stored_plain, query_for("wWw.example.com", RecordType::A, 0x4444, true)},
      {"no EDNS either side", &*stored_plain, query_for("www.EXAMPLE.com", RecordType::A, 0x5555, false)},
  };
  for (const Case& c : cases) {
    const Bytes q = wire(c.query);
    const Bytes apart = fitted(*c.answer, q);
    ASSERT_FALSE(apart.empty()) << c.what;
    std::array<std::uint8_t, 2048> buffer{};
    std::copy(q.begin(), q.end(), buffer.begin());
    const auto view = view_simple_query(std::span<const std::uint8_t>(buffer.data(), q.size()));
    ASSERT_TRUE(view) << c.what;
    const std::size_t n = fit_wire_answer(*c.answer, *view, buffer);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), apart) << c.what;

    // Too small a buffer, and another question: the query stays.
    std::copy(q.begin(), q.end(), buffer.begin());
    const auto again = view_simple_query(std::span<const std::uint8_t>(buffer.data(), q.size()));
    EXPECT_EQ(fit_wire_answer(*c.answer, *again, std::span<std::uint8_t>(buffer.data(), apart.size() - 1)),
              apart.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(q.size())), q) << c.what;
  }
  Bytes other = wire(query_for("www.example.org", RecordType::A, 7, false));
  const Bytes before = other;
  EXPECT_EQ(fit_wire_answer(*stored, *view_simple_query(other), other), 0u);
  EXPECT_EQ(other, before);
}

TEST(WireQuery, NotimpAndTruncatedRepliesWrittenOverTheQuery) {
  Bytes q = wire(query_for("a.example", RecordType::A, 0xABCD, true));
  q[2] = static_cast<std::uint8_t>(q[2] | 0x20);  // opcode 4
  std::array<std::uint8_t, 2048> apart{};
  ASSERT_EQ(write_notimp_reply(q, apart), 12u);
  Bytes over = q;
  over.resize(2048);
  ASSERT_EQ(write_notimp_reply(std::span<const std::uint8_t>(over.data(), q.size()), over), 12u);
  EXPECT_EQ(Bytes(over.begin(), over.begin() + 12), Bytes(apart.begin(), apart.begin() + 12));

  const Bytes plain = wire(query_for("a.example", RecordType::A, 0x0102, true));
  Bytes in_place = plain;
  const std::size_t n = write_truncated_reply(in_place, in_place);
  EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(n)), *build_truncated_reply(plain));
}

TEST(ResponseCacheInline, HitsByWireQuestionAndCountsOnlyHits) {
  auto clock = std::make_shared<common::ManualClock>();
  ResponseCache cache(clock, 4);
  Message first = query_for("www.example.com", RecordType::A, 1, false);
  cache.response_cache_insert(N("www.example.com"), RecordType::A, upstream_answer(first));
  Bytes out(512);
  Bytes q = wire(query_for("WWW.EXAMPLE.COM", RecordType::A, 0x4444, true));
  auto view = view_simple_query(q);
  ASSERT_TRUE(view);
  auto hit = cache.answer_inline(*view, cache.now_ns(), out);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rcode, ResponseCode::NoError);
  auto m = parse_message(std::span<const std::uint8_t>(out.data(), hit->size));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0x4444);
  EXPECT_EQ(m->questions[0].name.wire(), N("WWW.EXAMPLE.COM").wire());
  EXPECT_EQ(cache.hits(), 1u);

  Bytes other = wire(query_for("www.example.com", RecordType::AAAA, 1, false));
  EXPECT_FALSE(cache.answer_inline(*view_simple_query(other), cache.now_ns(), out));
  clock->advance(300s);  // the A record's TTL of 60 s is long past
  EXPECT_FALSE(cache.answer_inline(*view, cache.now_ns(), out));
  // Misses are left to the handler's lookup, which counts them and evicts.
  EXPECT_EQ(cache.misses(), 0u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(ResponseCacheInline, PrefetchGivesEachQueryTheHashItsLookupNeeds) {
  // A batch as the receive loop has it: hits in either letter case, a miss
  // and another type of a cached name. Each query answered with the hash the
  // prefetch gave it must come out as the plain lookup does; a wrong or
  // shifted hash turns a hit into a miss.
  auto clock = std::make_shared<common::ManualClock>();
  ResponseCache cache(clock, 4);
  for (const char* name : {"a.example", "b.example", "c.example"})
    cache.response_cache_insert(N(name), RecordType::A, upstream_answer(query_for(name, RecordType::A, 1, false)));
  const std::vector<std::pair<std::string, RecordType>> asked = {
      {"a.example", RecordType::A}, {"nothing.example", RecordType::A}, {"B.EXAMPLE", RecordType::A},
      {"c.example", RecordType::AAAA}, {"C.example", RecordType::A}};
  std::vector<Bytes> wires;
  std::vector<QueryView> views;
  for (const auto& [name, type] : asked) wires.push_back(wire(query_for(name, type, 7, false)));
  for (const Bytes& w : wires) views.push_back(*view_simple_query(w));
  std::vector<std::size_t> hashes(views.size(), 0);
  cache.prefetch_inline(views, hashes);
  Bytes plain(512);
  Bytes hashed(512);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto want = cache.answer_inline(views[i], cache.now_ns(), plain);
    const auto got = cache.answer_inline(views[i], hashes[i], cache.now_ns(), hashed);
    ASSERT_EQ(got.has_value(), want.has_value()) << asked[i].first;
    if (!want) continue;
    ++hits;
    ASSERT_EQ(got->size, want->size);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(want->size), hashed.begin()));
  }
  EXPECT_EQ(hits, 3u);
}

TEST(ResponseCacheInline, IndexFollowsEveryInsertReplaceExpiryAndPrune) {
  // A model of which names are live and with which answer, checked against
  // the inline lookup after every operation of a random mix (one shard, so
  // the index grows and removals land inside runs of neighbouring slots).
  // Answers alternate between a lone address, small enough to be held in
  // the index slot, and a CNAME chain, too large for it, so a replaced
  // answer moves into and out of the slot; each carries its own TTL, which
  // the reply must show.
  auto clock = std::make_shared<common::ManualClock>();
  ResponseCache cache(clock, 1);
  constexpr int kNames = 3000;
  struct Live {
    std::int64_t expiry_ns;
    std::uint32_t ttl;
    std::size_t records;
  };
  std::map<std::string, Live> live;
  std::mt19937 rng(7);
  Bytes out(512);
  auto check = [&](const std::string& name, int step) {
    Bytes q = wire(query_for(name, RecordType::A, 1, false));
    auto it = live.find(name);
    const bool want = it != live.end() && clock->mono_ns() < it->second.expiry_ns;
    const auto hit = cache.answer_inline(*view_simple_query(q), cache.now_ns(), out);
    EXPECT_EQ(hit.has_value(), want) << name << " at step " << step;
    if (hit.has_value() != want) return false;
    if (!hit) return true;
    const auto reply = parse_message(std::span<const std::uint8_t>(out.data(), hit->size));
    EXPECT_TRUE(reply) << name << " at step " << step;
    if (!reply) return false;
    const bool same = reply->answers.size() == it->second.records && reply->answers.back().ttl == it->second.ttl;
    EXPECT_TRUE(same) << name << " at step " << step << ": " << reply->answers.size() << " records, TTL "
                      << reply->answers.back().ttl << "; stored " << it->second.records << ", TTL " << it->second.ttl;
    return same;
  };
  auto check_all = [&](int step) {
    for (int n = 0; n < kNames; ++n)
      if (!check("n" + std::to_string(n) + ".example", step)) return false;
    return true;
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    const std::string name = "n" + std::to_string(rng() % kNames) + ".example";
    if (op < 55) {
      const std::uint32_t ttl = 5 + rng() % 100;
      Message a = upstream_answer(query_for(name, RecordType::A, 1, false));
      if (rng() % 2 == 0) a.answers.erase(a.answers.begin());  // the address alone
      for (auto& r : a.answers) r.ttl = ttl;
      cache.response_cache_insert(N(name), RecordType::A, a);
      live[name] = {clock->mono_ns() + std::int64_t{ttl} * 1'000'000'000, ttl, a.answers.size()};
    } else if (op < 65) {
      clock->advance(std::chrono::seconds(rng() % 4));
    } else if (op < 99) {
      (void)cache.response_cache_get(N(name), RecordType::A);  // removes it when expired
      if (auto it = live.find(name); it != live.end() && clock->mono_ns() >= it->second.expiry_ns) live.erase(it);
    } else {
      cache.response_cache_prune_expired();
      std::erase_if(live, [&](const auto& kv) { return kv.second.expiry_ns <= clock->mono_ns(); });
    }
    ASSERT_TRUE(check(name, step));
    ASSERT_EQ(cache.entry_count(), live.size()) << "step " << step;
    if (step % 4000 == 0) {
      ASSERT_TRUE(check_all(step));
    }
  }
  ASSERT_TRUE(check_all(20000));
}

TEST(QueryLogRing, ReadersSeeInlineAnswersInTimeOrderAndTheNewestTwoThousand) {
  const auto log = std::make_shared<DnsQueryLog>();
  auto ring = std::make_shared<QueryLogRing>([](std::string_view d) { return d == "bad.example."; });
  {
    QueryLogRegistration registration(log, ring);
    log->append(DnsQueryLogEntry{"handler.example.", "A", "ok", 20, 7});
    ring->record(N("Fast.Example").wire(), 28, ResponseCode::NoError, false, 10);
    ring->record(N("bad.example").wire(), 1, ResponseCode::NXDomain, false, 30);
    ring->record(N("gone.example").wire(), 1, ResponseCode::NXDomain, false, 31);
    ring->record(N("listed.example").wire(), 1, ResponseCode::NXDomain, true, 32);
    {
      auto guard = log->lock();
      ASSERT_EQ(guard.entries.size(), 5u);
      EXPECT_EQ(guard.entries[0], (DnsQueryLogEntry{"Fast.Example.", "AAAA", "ok", 10, 0}));
      EXPECT_EQ(guard.entries[1].domain, "handler.example.");
      EXPECT_EQ(guard.entries[2].status, "blocked");
      EXPECT_EQ(guard.entries[3].status, "nxdomain");
      EXPECT_EQ(guard.entries[4].status, "blocked");
      guard.entries.clear();
    }
    // More than the ring holds: the log keeps the newest 2,000 of them.
    for (std::uint64_t i = 0; i < 5000; ++i)
      ring->record(N("n" + std::to_string(i) + ".example").wire(), 1, ResponseCode::NoError, false, 100 + i);
    {
      auto guard = log->lock();
      ASSERT_EQ(guard.entries.size(), kDnsQueryLogCapacity);
      EXPECT_EQ(guard.entries.front().domain, "n3000.example.");
      EXPECT_EQ(guard.entries.back().domain, "n4999.example.");
      guard.entries.clear();
    }
    ring->record(N("last.example").wire(), 1, ResponseCode::NoError, false, 9000);
  }
  // Dropping the registration drains the ring one last time.
  auto guard = log->lock();
  ASSERT_EQ(guard.entries.size(), 1u);
  EXPECT_EQ(guard.entries[0].domain, "last.example.");
  guard.entries.clear();
}

}  // namespace
}  // namespace quarnel::dns::wire_answer_test

#include "dns/blocklist.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/clock.h"
#include "common/file_read.h"
#include "common/testing/scratch.h"
#include "config/ip_address.h"
#include "dns/blocklist_source.h"
#include "dns/codec.h"
#include "dns/swappable.h"
#include "dns/wire_answer.h"
#include "dns/upstream_registry.h"
#include "support/http_server.h"
#include "support/running_server.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using testing::LogCapture;
using testing::N;
using testing::run_task;

void run_void(Task<void> task) {
  boost::asio::io_context ctx;
  std::exception_ptr fault;
  boost::asio::co_spawn(boost::asio::make_strand(ctx), std::move(task), [&](std::exception_ptr e) { fault = e; });
  ctx.run();
  if (fault) std::rethrow_exception(fault);
}

std::vector<std::string> names_of(const NameSet& set) {
  std::vector<std::string> out;
  set.for_each([&](std::string_view n) { out.emplace_back(n); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DomainSet, MatchesTheNameAndItsParentsAtDotBoundaries) {
  struct Case {
    std::vector<std::string_view> set;
    std::string_view name;
    bool match;
  };
  const Case cases[] = {
      {{"example.com"}, "A.B.Example.COM.", true},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "EXAMPLE.COM..", true},
      {{"example.com"}, "badexample.com", false},
      {{"example.com"}, "com", false},  // a parent of a listed name is not listed
      {{"a.b.example.com"}, "b.example.com", false},
      {{"com"}, "x.y.com", true},
      {{"com"}, "com", true},
      {{"com"}, "xcom", false},
      {{}, "", false},
      {{}, "example.com", false},
      {{"example.com"}, "", false},
      {{".b"}, "a..b", true},  // an empty label is tested as it stands
      {{"b"}, "a..b", true},
      {{"xn--bcher-kva.example"}, "www.Bücher.example", true},  // IDNA form
      {{"Bücher.example."}, "xn--bcher-kva.example", true},
      {{"0.0.0.0"}, "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    NameSetBuilder b;
    for (auto n : c.set) b.add(n);
    auto set = b.finish();
    EXPECT_EQ(blocklist_contains_domain(*set, c.name), c.match) << c.name;
  }
}

TEST(DomainSet, LargeSetKeepsEveryNameAndNoOther) {
  NameSetBuilder b;
  for (int i = 0; i < 200'000; ++i) b.add(fmt::format("host{}.zone{}.example", i, i % 97));
  b.add("host5.zone5.example");  // a duplicate collapses
  auto set = b.finish();
  EXPECT_EQ(set->size(), 200'000u);
  for (int i = 0; i < 200'000; i += 7) {
    ASSERT_TRUE(set->contains_exact(fmt::format("host{}.zone{}.example", i, i % 97))) << i;
    ASSERT_TRUE(set->contains_or_parent(fmt::format("a.host{}.zone{}.example", i, i % 97))) << i;
    ASSERT_FALSE(set->contains_exact(fmt::format("host{}.zone{}.example", i, (i + 1) % 97))) << i;
  }
  EXPECT_FALSE(set->contains_or_parent("zone5.example"));
  // Compact: about the names' bytes plus 8 bytes a slot, no object per name.
  EXPECT_LT(set->memory_bytes(), 200'000u * (20 + 2 * 8 * 2));
}

TEST(DomainSet, ReplaceNormalisesAndCounts) {
  DomainSet set;
  EXPECT_EQ(blocklist_entry_count(set), 0u);
  replace_domain_set(set, {"Ads.Example.COM.", "ads.example.com", "TRACK.example.net.."});
  EXPECT_EQ(blocklist_entry_count(set), 2u);
  EXPECT_EQ(names_of(*set.load()), (std::vector<std::string>{"ads.example.com", "track.example.net"}));
  EXPECT_TRUE(blocklist_contains_domain(set, "x.ADS.example.com."));
  EXPECT_TRUE(blocklist_contains_domain(set, "track.example.net"));
}

struct Tracked {
  explicit Tracked(std::shared_ptr<int> c) : counter(std::move(c)) {}
  ~Tracked() { ++*counter; }
  std::shared_ptr<int> counter;
};

TEST(SwapCell, ReplacedValueLivesUntilItsLastReaderLetsGo) {
  auto destroyed = std::make_shared<int>(0);
  common::SwapCell<Tracked> cell(std::make_shared<const Tracked>(destroyed));
  auto reader = cell.acquire();
  auto other = cell.acquire();
  cell.store(std::make_shared<const Tracked>(destroyed));
  EXPECT_EQ(*destroyed, 0);
  reader.reset();
  EXPECT_EQ(*destroyed, 0);
  other.reset();
  EXPECT_EQ(*destroyed, 1);  // freed at once, not when some thread next reads
  // A value nobody reads goes with the swap itself.
  cell.store(std::make_shared<const Tracked>(destroyed));
  EXPECT_EQ(*destroyed, 2);
}

TEST(SwapCell, ConcurrentReadersAndWritersSeeWholeValues) {
  common::SwapCell<std::vector<int>> cell(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto ref = cell.acquire();
        for (int v : *ref)
          if (v != (*ref)[0]) ++torn;
      }
    });
  for (int i = 1; i < 2000; ++i) cell.store(std::make_shared<const std::vector<int>>(64, i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ((*cell.load())[0], 1999);
}

TEST(BlocklistResolverLists, TheThreeBlockListsButNotTheAllowList) {
  BlocklistResolver r(nullptr);
  EXPECT_FALSE(r.lists("ads.example.com"));
  replace_domain_set(*r.remote_list, {"remote.example"});
  replace_domain_set(*r.category_list, {"category.example"});
  replace_domain_set(*r.user_list, {"user.example"});
  replace_domain_set(*r.allow_list, {"user.example", "allow.example"});
  EXPECT_TRUE(r.lists("x.remote.example."));
  EXPECT_TRUE(r.lists("CATEGORY.example"));
  EXPECT_TRUE(r.lists("user.example"));  // the allow list is not asked
  EXPECT_FALSE(r.lists("allow.example"));
  EXPECT_FALSE(r.lists("example"));
  // Two resolvers, as two engines hold them, answer from their own sets.
  BlocklistResolver other(nullptr);
  EXPECT_FALSE(other.lists("x.remote.example"));
}

// --- parsing ---------------------------------------------------------------

TEST(BlocklistText, ParsingTable) {
  struct Case {
    std::string_view line;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"0.0.0.0 ads.example.com", {"ads.example.com"}},
      {"127.0.0.1\tAds.Example.COM.", {"ads.example.com"}},
      {":: tracker.example # comment", {"tracker.example"}},
      {"::1 localhost", {}},
      {"0.0.0.0 localhost.localdomain", {}},
      {"0.0.0.0 LOCALHOST", {"localhost"}},  // only the lower-case forms are skipped
      {"127.0.0.2 x.com", {}},
      {"x.com", {}},
      {"# 0.0.0.0 x.com", {}},
      {"0.0.0.0", {}},
      {"0.0.0.0 0.0.0.0", {"0.0.0.0"}},
      {"   0.0.0.0    spaced.example   extra fields  ", {"spaced.example"}},
      {"0.0.0.0 crlf.example\r", {"crlf.example"}},
      {"\xC2\xA0" "0.0.0.0\xE3\x80\x80wide.example", {"wide.example"}},  // Unicode white space
      {"0.0.0.0 Bücher.example", {"xn--bcher-kva.example"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(*parse_blocklist_text(c.line)), c.names) << c.line;
  EXPECT_EQ(names_of(*parse_blocklist_text("0.0.0.0 a.example\r\n# x\r\n\r\n127.0.0.1 b.example\r\n")),
            (std::vector<std::string>{"a.example", "b.example"}));
}

// --- resolvers ---------------------------------------------------------------

// Answers NOERROR and counts the queries it saw.
class CountingResolver final : public DnsResolver {
 public:
  explicit CountingResolver(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  Task<common::Result<Message>> resolve(Message query) override {
    ++calls;
    if (delay_.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay_);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return make_response(query, ResponseCode::NoError);
  }
  int calls = 0;

 private:
  std::chrono::milliseconds delay_;
};

Message query_for(std::string_view name, std::uint16_t id = 0x4242, bool edns = false) {
  Message q = make_query(N(name), RecordType::A, id);
  if (edns) q.edns = Edns{.udp_payload_size = 1232, .dnssec_ok = true, .options = {0, 10, 0, 2, 0xAB, 0xCD}};
  return q;
}

TEST(BlocklistResolver, AllowThenUserRemoteCategory) {
  auto inner = std::make_shared<CountingResolver>();
  BlocklistResolver r(inner);
  replace_domain_set(*r.allow_list, {"both.example"});
  replace_domain_set(*r.user_list, {"both.example", "user.example"});
  replace_domain_set(*r.remote_list, {"remote.example"});
  replace_domain_set(*r.category_list, {"cat.example"});
  LogCapture log;

  auto allowed = run_task(r.resolve(query_for("both.example")));
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->header.rcode, ResponseCode::NoError);
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] debug: Blocklist: allowlisted, forwarding both.example"), 1u);

  for (std::string_view name : {"user.example", "sub.remote.example", "a.b.cat.example."}) {
    auto blocked = run_task(r.resolve(query_for(name)));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->header.rcode, ResponseCode::NXDomain) << name;
  }
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] debug: Blocklist: NXDOMAIN for a.b.cat.example"), 1u);

  // A parent of a listed name is forwarded.
  EXPECT_EQ(run_task(r.resolve(query_for("example")))->header.rcode, ResponseCode::NoError);
  EXPECT_EQ(inner->calls, 2);

  Message empty;
  auto err = run_task(r.resolve(empty));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Empty DNS query");
}

TEST(BlocklistResolver, BlockedReplyKeepsIdRdAndEdns) {
  BlocklistResolver r(std::make_shared<CountingResolver>());
  replace_domain_set(*r.remote_list, {"ads.example"});
  for (bool rd : {true, false}) {
    Message q = query_for("x.ads.example", 0x9A9A, true);
    q.header.recursion_desired = rd;
    q.additionals.push_back(make_a_record(N("extra.example"), 5, {1, 2, 3, 4}));
    auto a = run_task(r.resolve(q));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.id, 0x9A9A);
    EXPECT_TRUE(a->header.response);
    EXPECT_EQ(a->header.recursion_desired, rd);
    EXPECT_FALSE(a->header.recursion_available);
    EXPECT_EQ(a->header.rcode, ResponseCode::NXDomain);
    EXPECT_EQ(a->questions, q.questions);
    EXPECT_TRUE(a->answers.empty() && a->authorities.empty() && a->additionals.empty());
    EXPECT_EQ(a->edns, q.edns);
  }
}

TEST(BlocklistInline, AnswersListedNamesWithTheSameBytesAsTheResolver) {
  auto r = std::make_shared<BlocklistResolver>(std::make_shared<CountingResolver>());
  replace_domain_set(*r->remote_list, {"ads.example"});
  replace_domain_set(*r->allow_list, {"ok.ads.example"});
  BlocklistInlineResponder responder(r);
  for (bool edns : {false, true}) {
    Message q = query_for("Deep.ADS.example", 0x1357, edns);
    const Bytes wire = *serialize_message(q);
    auto view = view_simple_query(wire);
    ASSERT_TRUE(view);
    std::array<std::uint8_t, 512> out{};
    std::size_t length = 0;
    ASSERT_EQ(responder.answer_inline(*view, out, length), InlineResponder::Verdict::Answered);
    const Bytes expected = *serialize_message(make_blocked_reply(q));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected) << edns;
    // Written over the query in its own buffer, as the receive loop has it.
    std::array<std::uint8_t, 512> own{};
    std::copy(wire.begin(), wire.end(), own.begin());
    const auto own_view = view_simple_query(std::span<const std::uint8_t>(own.data(), wire.size()));
    ASSERT_EQ(responder.answer_inline(*own_view, own, length), InlineResponder::Verdict::Answered);
    EXPECT_EQ(Bytes(own.begin(), own.begin() + length), expected) << edns;
  }
  for (std::string_view pass : {"ok.ads.example", "other.example"}) {
    const Bytes wire = *serialize_message(query_for(pass));
    std::array<std::uint8_t, 512> out{};
    std::size_t length = 0;
    EXPECT_EQ(responder.answer_inline(*view_simple_query(wire), out, length), InlineResponder::Verdict::Pass) << pass;
  }
}

// A receive thread's session takes the lists when a batch begins and lets
// them go when it ends: a list swapped in meanwhile serves from the next
// batch, and between batches the session keeps no replaced list alive.
TEST(BlocklistInline, SessionHoldsTheListsForOneBatch) {
  auto r = std::make_shared<BlocklistResolver>(std::make_shared<CountingResolver>());
  replace_domain_set(*r->remote_list, {"ads.example"});
  std::weak_ptr<const NameSet> first = r->remote_list->load();
  BlocklistInlineResponder responder(r);
  auto session = responder.open_session();
  const Bytes wire = *serialize_message(query_for("x.ads.example"));
  const auto view = view_simple_query(wire);
  ASSERT_TRUE(view);
  std::array<std::uint8_t, 512> out{};
  std::size_t length = 0;
  const auto ask = [&] { return session->answer_inline(*view, out, length); };

  EXPECT_EQ(ask(), InlineResponder::Verdict::Resolve);  // outside a batch: left to the chain
  session->begin_batch();
  EXPECT_EQ(ask(), InlineResponder::Verdict::Answered);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), *serialize_message(make_blocked_reply(query_for("x.ads.example"))));
  replace_domain_set(*r->remote_list, {});
  EXPECT_EQ(ask(), InlineResponder::Verdict::Answered);
  EXPECT_FALSE(first.expired());
  session->end_batch();
  EXPECT_TRUE(first.expired());
  session->begin_batch();
  EXPECT_EQ(ask(), InlineResponder::Verdict::Pass);
  session->end_batch();
}

// The loop normalises plain names straight from the wire and every other
// name through its text form; either way it must decide as the resolver does
// on the name's text: letter case, escaped dots and backslashes inside
// labels, bytes outside printable ASCII, and listed parents.
TEST(BlocklistInline, DecidesEveryNameAsTheResolverDoes) {
  auto r = std::make_shared<BlocklistResolver>(std::make_shared<CountingResolver>());
  replace_domain_set(*r->remote_list, {"ads.example", "with\\.dot.example", "back\\\\slash.example"});
  replace_domain_set(*r->allow_list, {"ok.ads.example"});
  BlocklistInlineResponder responder(r);
  for (std::string_view text :
       {"ads.example", "Deep.ADS.Example", "OK.ads.example", "other.example", "with\\.dot.example",
        "x.WITH\\.DOT.example", "with.dot.example", "back\\\\slash.example", "\\200\\001x.ads.example",
        "sp\\032ace.ads.example", "ads.example.other", "."}) {
    const Name name = N(text);
    const Bytes wire = *serialize_message(make_query(name, RecordType::A, 9));
    const auto view = view_simple_query(wire);
    ASSERT_TRUE(view) << text;
    std::string as_text = name.to_text();
    while (!as_text.empty() && as_text.back() == '.') as_text.pop_back();
    const bool blocked = r->decide(as_text) == BlocklistResolver::Decision::Blocked;
    std::array<std::uint8_t, 512> out{};
    std::size_t length = 0;
    EXPECT_EQ(responder.answer_inline(*view, out, length),
              blocked ? InlineResponder::Verdict::Answered : InlineResponder::Verdict::Pass)
        << text;
  }
}

TEST(BlocklistInline, WireNameTextMatchesThePresentationForm) {
  for (std::string_view text : {"a.b.example.", "with\\.dot.example.", "\\200\\001x.example.", "."}) {
    const Name name = N(text);
    char buf[4 * kMaxNameWireLength];
    std::string expected = name.to_text();
    while (!expected.empty() && expected.back() == '.') expected.pop_back();
    EXPECT_EQ(std::string_view(buf, wire_name_to_text(name.wire(), buf)), expected) << text;
  }
}

TEST(HotSwapResolver, QueryFinishesOnTheResolverItStartedWith) {
  auto old_inner = std::make_shared<CountingResolver>(std::chrono::milliseconds(50));
  auto new_inner = std::make_shared<CountingResolver>();
  std::weak_ptr<CountingResolver> old_weak = old_inner;
  auto hot = std::make_shared<HotSwapResolver>(old_inner, DnsMode::PublicEncrypted);
  old_inner.reset();
  boost::asio::io_context ctx;
  std::optional<common::Result<Message>> first;
  boost::asio::co_spawn(ctx, hot->resolve(query_for("a.example")),
                        [&](std::exception_ptr, common::Result<Message> r) { first = std::move(r); });
  bool alive_after_swap = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        EXPECT_EQ(hot->swap(new_inner, DnsMode::VpnTunnelCooperative), DnsMode::PublicEncrypted);
        EXPECT_EQ(hot->current_mode(), DnsMode::VpnTunnelCooperative);
        alive_after_swap = !old_weak.expired();
        auto second = co_await hot->resolve(query_for("b.example"));
        EXPECT_TRUE(second);
      },
      boost::asio::detached);
  ctx.run();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(alive_after_swap);
  EXPECT_TRUE(old_weak.expired());  // destroyed after its last query
  EXPECT_EQ(new_inner->calls, 1);
  EXPECT_EQ(dns_mode_text(DnsMode::VpnTunnelCooperative), "vpn-tunnel-cooperative");
  EXPECT_EQ(dns_mode_text(DnsMode::PublicEncrypted), "public-encrypted");
}

// --- installation and cache ----------------------------------------------------

std::string read_text(const std::filesystem::path& p) {
  auto b = common::read_file_bytes<std::string>(p, 1 << 20);
  return b ? *b : std::string("<missing>");
}

TEST(BlocklistInstall, RefusesTextWithoutNamesAndKeepsListAndCache) {
  common::testing::ScratchDir dir;
  const auto cache = dir.path() / "blocklist-cache.txt";
  BlocklistResolver r(nullptr);
  r.set_cache_path(cache);
  LogCapture log;
  const std::string good = "0.0.0.0 one.example\n0.0.0.0 two.example\n";
  auto ok = apply_blocklist_download(r, good, "http://lists.example/hosts");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2u);
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] info: Blocklist loaded: 2 entries"), 1u);
  EXPECT_EQ(read_text(cache), good);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "blocklist-cache.txt");

  const std::string html = "<html><body><h1>Sign in to the hotel Wi-Fi</h1></body></html>\n";
  for (const std::string& bad : {html, std::string("# only comments\n# here\n"), std::string("a.example\nb.example\n")}) {
    auto refused = apply_blocklist_download(r, bad, "http://lists.example/hosts");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("blocklist fetch from http://lists.example/hosts parsed to 0 domains ({} bytes — captive "
                          "portal / error page?); keeping current list (2 entries) and last-good cache",
                          bad.size()));
    EXPECT_EQ(blocklist_entry_count(*r.remote_list), 2u);
    EXPECT_EQ(read_text(cache), good);
  }
  EXPECT_TRUE(blocklist_contains_domain(*r.remote_list, "two.example"));

  // Restored at the next start.
  BlocklistResolver restarted(nullptr);
  auto restored = restore_blocklist_cache(restarted, cache);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, 2u);
  EXPECT_TRUE(blocklist_contains_domain(*restarted.remote_list, "one.example"));
}

TEST(BlocklistInstall, UnwritableCacheWarnsAndKeepsTheNewList) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  common::testing::ScratchDir dir;
  const auto ro = dir.path() / "ro";
  std::filesystem::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  BlocklistResolver r(nullptr);
  r.set_cache_path(ro / "blocklist-cache.txt");
  LogCapture log;
  auto ok = apply_blocklist_download(r, "0.0.0.0 a.example\n", "src");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1u);
  const auto warns = log.matching("[quarnel_engine::dns::blocklist] warn: Blocklist cache persist failed at " +
                                  (ro / "blocklist-cache.txt").string() + ": ");
  EXPECT_EQ(warns.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(ro));
  ::chmod(ro.c_str(), 0755);
}

// --- through the real server ------------------------------------------------

TEST(BlocklistServer, DigGetsNxdomainForListedNamesOverUdpAndTcp) {
  auto cache = std::make_shared<ResponseCache>();
  auto provider = std::make_shared<testing::ScriptedProvider>("bl-up", testing::ScriptedProvider::Script{}, cache);
  auto registry = std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{provider}, cache);
  auto hot = std::make_shared<HotSwapResolver>(registry, DnsMode::PublicEncrypted);
  auto blocklist = std::make_shared<BlocklistResolver>(hot);
  DnsServerOptions options;
  options.inline_cache = cache;
  options.inline_responder = std::make_shared<BlocklistInlineResponder>(blocklist);
  auto stats = options.stats;
  LogCapture quiet(common::LogLevel::Error);
  testing::RunningServer server(blocklist, options);
  const std::string udp = std::to_string(server.port("udp 127.0.0.1"));
  const std::string tcp = std::to_string(server.port("tcp 127.0.0.1"));

  // Answered and cached before it is listed ...
  std::string out = testing::dig({"@127.0.0.1", "-p", udp, "ads.example.com", "A"});
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  ASSERT_TRUE(apply_blocklist_download(*blocklist, "0.0.0.0 ads.example.com\n", "test"));
  // ... then NXDOMAIN, from the receive loop, not from the cache, with the
  // query's flags (dig asks with RD and AD) and its EDNS record.
  const auto inline_before = stats->udp_inline_answers.load();
  out = testing::dig({"@127.0.0.1", "-p", udp, "Tracker.ADS.example.com", "A"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr rd ad;"), std::string::npos) << out;
  EXPECT_NE(out.find("; EDNS: version: 0"), std::string::npos) << out;
  EXPECT_EQ(stats->udp_inline_answers.load(), inline_before + 1);
  out = testing::dig({"@127.0.0.1", "-p", udp, "ads.example.com", "A"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  // Over TCP through the handler and the resolver chain.
  out = testing::dig({"@127.0.0.1", "-p", tcp, "+tcp", "+norecurse", "ads.example.com", "AAAA"});
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr ad;"), std::string::npos) << out;
  // Unlisted names still reach the upstream.
  out = testing::dig({"@127.0.0.1", "-p", udp, "example.com", "A"});
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_EQ(provider->started.load(), 2);
}

// --- download and refresh -----------------------------------------------------

TEST(BlocklistDownload, FetchesFromALoopbackServer) {
  testing::HttpTestServer http;
  http.set("/hosts", {{200, "text/plain; charset=utf-8", "0.0.0.0 served.example\n"}});
  http.set("/latin1", {{200, "text/plain; charset=ISO-8859-1", "0.0.0.0 b\xFC" "cher.example\n"}});
  http.set("/bom", {{200, "text/plain; charset=iso-8859-1", "\xEF\xBB\xBF" "0.0.0.0 b\xC3\xBC.example\n"}});
  http.set("/moved", {{302, "text/plain", "", "Location: /hosts\r\n"}});
  http.set("/big", {{200, "text/plain", std::string(4096, '#')}});
  auto client = BlocklistHttpClient::create();
  ASSERT_TRUE(client);
  LogCapture log(common::LogLevel::Info);

  auto text = run_task(download_blocklist_source(http.url("/hosts"), *client));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "0.0.0.0 served.example\n");
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] info: Blocklist refresh: downloading " + http.url("/hosts")), 1u);
  EXPECT_EQ(run_task(download_blocklist_source(http.url("/latin1"), *client)), "0.0.0.0 b\u00FCcher.example\n");
  EXPECT_EQ(run_task(download_blocklist_source(http.url("/bom"), *client)), "0.0.0.0 b\u00FC.example\n");

  // Redirects are not followed; a 3xx is not a success.
  EXPECT_FALSE(run_task(download_blocklist_source(http.url("/moved"), *client)));
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] warn: Blocklist feed " + http.url("/moved") +
                      ": HTTP status error (302 Found) for url (" + http.url("/moved") + ")"),
            1u);
  EXPECT_FALSE(run_task(download_blocklist_source(http.url("/missing"), *client)));
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] warn: Blocklist feed " + http.url("/missing") +
                      ": HTTP status client error (404 Not Found) for url (" + http.url("/missing") + ")"),
            1u);
  EXPECT_EQ(http.requests(), (std::vector<std::string>{"/hosts", "/latin1", "/bom", "/moved", "/missing"}));

  // Only http and https; and a body over the cap is refused.
  EXPECT_FALSE(run_task(download_blocklist_source("file:///etc/hosts", *client)));
  auto small = BlocklistHttpClient::create({.timeout = std::chrono::seconds(5), .max_body_bytes = 1024});
  ASSERT_TRUE(small);
  EXPECT_FALSE(run_task(download_blocklist_source(http.url("/big"), *small)));
  EXPECT_EQ(log.matching("[quarnel_engine::dns::blocklist] warn: Blocklist feed file:///etc/hosts: ").size(), 1u);
  EXPECT_EQ(log.matching("[quarnel_engine::dns::blocklist] warn: Blocklist feed " + http.url("/big") +
                         ": error decoding response body: body exceeds the 1024-byte limit")
                .size(),
            1u);
}

TEST(BlocklistDownload, ThePeerScreenJudgesTheAddressConnectedTo) {
  testing::HttpTestServer http;
  http.set("/hosts", {{200, "text/plain", "0.0.0.0 served.example\n"}});
  BlocklistHttpClient::Options screened;
  screened.allow_peer = is_public_peer;
  auto client = BlocklistHttpClient::create(std::move(screened));
  ASSERT_TRUE(client);
  LogCapture log(common::LogLevel::Info);
  // The literal and a name that resolves to loopback are both refused before
  // any request reaches the server.
  EXPECT_FALSE(run_task(download_blocklist_source(http.url("/hosts"), *client)));
  std::string by_name = http.url("/hosts");
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  EXPECT_FALSE(run_task(download_blocklist_source(by_name, *client)));
  EXPECT_TRUE(http.requests().empty());
  // The same server is reached once the screen admits its address.
  BlocklistHttpClient::Options loopback_allowed;
  loopback_allowed.allow_peer = [](int, const std::uint8_t*) { return true; };
  auto open = BlocklistHttpClient::create(std::move(loopback_allowed));
  ASSERT_TRUE(open);
  EXPECT_EQ(run_task(download_blocklist_source(http.url("/hosts"), *open)), "0.0.0.0 served.example\n");
}

TEST(BlocklistDownload, PublicPeersOnly) {
  struct Case {
    std::string address;
    bool is_public;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", true},   {"2606:4700::1111", true}, {"127.0.0.1", false}, {"10.0.0.1", false},
      {"172.16.5.4", false},     {"192.168.1.1", false},    {"169.254.169.254", false}, {"0.0.0.0", false},
      {"100.64.0.1", false},     {"::1", false},            {"fe80::1", false},  {"fd00::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:93.184.216.34", true}, {"ff02::1", false},
  };
  for (const auto& c : cases) {
    auto address = config::parse_ip_address(c.address);
    ASSERT_TRUE(address) << c.address;
    const int family = address->is_v4() ? AF_INET : AF_INET6;
    EXPECT_EQ(is_public_peer(family, address->bytes.data()), c.is_public) << c.address;
  }
  const std::uint8_t bytes[16] = {};
  EXPECT_FALSE(is_public_peer(AF_UNIX, bytes));
}

TEST(BlocklistDownload, BodyDecodingTable) {
  struct Case {
    std::string content_type, body, text;
  };
  const std::string list(2000, '#');  // longer than any short-string buffer
  const std::vector<Case> cases = {
      {"text/plain", list, list},
      {"text/plain; charset=UTF-8", "0.0.0.0 b\xC3\xBC.example", "0.0.0.0 b\u00FC.example"},
      {"text/plain", "0.0.0.0 b\xFC.example", "0.0.0.0 b\uFFFD.example"},
      {"text/plain; charset=\"latin1\"", "b\xFC", "b\u00FC"},
      {"text/plain", "\xEF\xBB\xBF" "a\xC3\xBC", "a\u00FC"},
      {"text/plain", std::string("\xFF\xFE" "a\0", 4), "a"},
      {"text/plain", std::string("\xFE\xFF" "\0a", 4), "a"},
      {"text/plain; charset=utf-16le", std::string("a\0b\0", 4), "ab"},
  };
  for (const Case& c : cases) {
    HttpResponse response{200, c.content_type, c.body};
    EXPECT_EQ(decode_http_body(response), c.text) << c.content_type;
    const char* buffer = response.body.data();
    const std::string moved = decode_http_body(std::move(response));
    EXPECT_EQ(moved, c.text) << c.content_type;
    // A UTF-8 body is handed over, not copied.
    if (c.body == list) {
      EXPECT_EQ(moved.data(), buffer);
    }
  }
}

TEST(BlocklistRefresh, BacksOffOnTheManualClockAndRecovers) {
  testing::HttpTestServer http;
  const std::string html = "<html>portal</html>";
  std::vector<testing::HttpTestServer::Reply> replies(9, {503, "text/plain", "busy"});
  replies[2] = {200, "text/html", html};  // a refused page counts as a failure too
  replies.push_back({200, "text/plain", "0.0.0.0 fresh.example\n"});
  http.set("/hosts", replies);
  auto resolver = std::make_shared<BlocklistResolver>(nullptr, *BlocklistHttpClient::create());
  common::ManualClock clock;
  common::CancellationToken token;
  std::vector<std::int64_t> delays;
  BlocklistRefreshOptions options;
  options.wait = [&](std::chrono::seconds delay, const common::CancellationToken& t) -> Task<bool> {
    delays.push_back(delay.count());
    clock.advance(delay);
    if (delays.size() == 12) t.cancel();
    co_return t.is_cancelled();
  };
  LogCapture log;
  run_void(run_blocklist_refresh(http.url("/hosts"), token, resolver, 86400, options));
  EXPECT_EQ(delays, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1800, 1800, 1800, 1800, 1800, 86400, 86400}));
  EXPECT_TRUE(blocklist_contains_domain(*resolver->remote_list, "fresh.example"));
  EXPECT_EQ(log.matching("[quarnel_engine::dns::blocklist] warn: Blocklist refresh failed (attempt ").size(), 2u);
  EXPECT_EQ(log.matching("[quarnel_engine::dns::blocklist] warn: Blocklist refresh failed (attempt 1, retrying with "
                         "backoff): HTTP status server error (503 Service Unavailable)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[quarnel_engine::dns::blocklist] debug: Blocklist refresh failed (attempt 3): blocklist "
                         "fetch from " + http.url("/hosts") + " parsed to 0 domains")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[quarnel_engine::dns::blocklist] warn: Blocklist refresh failed (attempt 8, ").size(), 1u);
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] info: Blocklist refresh recovered after 9 failed attempt(s)"),
            1u);
  EXPECT_EQ(std::chrono::nanoseconds(clock.mono_ns() - 1'000'000'000).count() / 1'000'000'000,
            60 + 120 + 240 + 480 + 960 + 1800 * 5 + 86400 * 2);
}

TEST(BlocklistRefresh, BackoffIsCappedByTheInterval) {
  const std::int64_t expected[] = {120, 240, 300, 300, 300, 300};
  for (std::uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(blocklist_backoff_delay(n, 300).count(), expected[n - 1]) << n;
  EXPECT_EQ(blocklist_backoff_delay(5, 86400).count(), 1800);
  EXPECT_EQ(blocklist_backoff_delay(40, 86400).count(), 1800);
}

TEST(BlocklistRefresh, WithoutClientWaitsAFullIntervalAndCancelEndsTheWait) {
  auto resolver = std::make_shared<BlocklistResolver>(nullptr);
  common::CancellationToken token;
  std::vector<std::int64_t> delays;
  BlocklistRefreshOptions options;
  options.wait = [&](std::chrono::seconds delay, const common::CancellationToken& t) -> Task<bool> {
    delays.push_back(delay.count());
    if (delays.size() == 3) t.cancel();
    co_return t.is_cancelled();
  };
  LogCapture log;
  run_void(run_blocklist_refresh("http://unused.example/", token, resolver, 500, options));
  EXPECT_EQ(delays, (std::vector<std::int64_t>{60, 500, 500}));
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] warn: Blocklist refresh skipped: no HTTP client (init failed "
                      "earlier)"),
            2u);
  // The real wait ends when the token fires, not after its first 60 s.
  common::CancellationToken real;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    real.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  run_void(run_blocklist_refresh("http://unused.example/", real, resolver, 500));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quarnel::dns

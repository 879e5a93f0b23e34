// What the UDP receive loop allocates: nothing for a query it answers itself
// (a cached name, a block-listed name), as the engine runs it, with the
// block lists in front of the response cache. A query it hands to the
// resolvers allocates (its bytes are copied into a task of its own), which
// shows that the count sees the receive threads at all.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dns/blocklist.h"
#include "dns/codec.h"
#include "dns/domain_set.h"
#include "dns/server.h"
#include "dns/tests/dns_client.h"
#include "dns/tests/support/running_server.h"
#include "receive_alloc_hook.h"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;

class CountingResolver final : public DnsResolver {
 public:
  Task<common::Result<Message>> resolve(Message query) override {
    calls.fetch_add(1);
    co_return make_response(query, ResponseCode::NoError);
  }
  std::atomic<int> calls{0};
};

Name name_of(std::string_view text) { return *Name::from_text(text); }

Bytes query_bytes(std::string_view name, std::uint16_t id, bool edns) {
  Message q = make_query(name_of(name), RecordType::A, id);
  if (edns) {
    q.edns = Edns{};
    q.edns->udp_payload_size = 1232;
  }
  return *serialize_message(q);
}

struct Served {
  int answered = 0;
  int wrong = 0;
};

// Sends `queries` over `sockets` client sockets, a window at a time so that
// the receive loop gets batches, and checks every reply against the rcode
// and answer count expected of it.
Served exchange(std::uint16_t port, const std::vector<Bytes>& queries, ResponseCode rcode, std::size_t answers) {
  constexpr std::size_t kSockets = 4;
  std::vector<testing::Socket> sockets;
  for (std::size_t i = 0; i < kSockets; ++i) sockets.push_back(testing::udp_socket(false, port, 5s));
  Served served;
  for (std::size_t at = 0; at < queries.size(); at += kSockets * 8) {
    const std::size_t end = std::min(queries.size(), at + kSockets * 8);
    for (std::size_t i = at; i < end; ++i) {
      const Bytes& q = queries[i];
      if (::send(sockets[i % kSockets].fd(), q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) ++served.wrong;
    }
    for (std::size_t i = at; i < end; ++i) {
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(sockets[i % kSockets].fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        ++served.wrong;
        continue;
      }
      auto reply = parse_message(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      if (reply && reply->header.rcode == rcode && reply->answers.size() == answers) ++served.answered;
      else ++served.wrong;
    }
  }
  return served;
}

std::vector<Bytes> queries_for(std::string_view name, int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    // Case changes and EDNS on half of them: the cache fits its stored answer
    // to each query's own question and OPT record.
    std::string asked(name);
    if (i % 3 == 1) asked[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(asked[0])));
    out.push_back(query_bytes(asked, static_cast<std::uint16_t>(i + 1), i % 2 == 0));
  }
  return out;
}

class ReceiveLoopAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    Message answer = make_response(make_query(name_of("cached.example"), RecordType::A), ResponseCode::NoError);
    answer.answers.push_back(make_a_record(name_of("cached.example"), 300, {192, 0, 2, 7}));
    cache->response_cache_insert(name_of("cached.example"), RecordType::A, answer);
    replace_domain_set(*blocklist->user_list, {"blocked.example"});
    options.inline_cache = cache;
    options.inline_responder = std::make_shared<BlocklistInlineResponder>(blocklist);
    options.udp_threads = 2;
    stats = options.stats;
  }

  std::shared_ptr<ResponseCache> cache = std::make_shared<ResponseCache>();
  std::shared_ptr<CountingResolver> upstream = std::make_shared<CountingResolver>();
  std::shared_ptr<BlocklistResolver> blocklist = std::make_shared<BlocklistResolver>(upstream);
  DnsServerOptions options;
  std::shared_ptr<DnsServerStats> stats;
};

TEST_F(ReceiveLoopAllocations, AnswersMadeInTheLoopAllocateNothing) {
  struct Case {
    std::string name;
    ResponseCode rcode;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"cached.example", ResponseCode::NoError, 1},
      {"blocked.example", ResponseCode::NXDomain, 0},
      {"ads.blocked.example", ResponseCode::NXDomain, 0},
  };
  testing::RunningServer server(blocklist, options);
  const std::uint16_t port = server.port("udp 127.0.0.1");
  ASSERT_NE(port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first queries of a thread may set up what it keeps (its stripe of
    // the counters, say); the count starts after them.
    const Served warm = exchange(port, queries_for(c.name, 64), c.rcode, c.answers);
    ASSERT_EQ(warm.wrong, 0);
    const std::uint64_t inline_before = stats->udp_inline_answers.load();
    const std::uint64_t before = testing::receive_thread_allocations();
    const Served served = exchange(port, queries_for(c.name, 512), c.rcode, c.answers);
    EXPECT_EQ(testing::receive_thread_allocations() - before, 0u);
    EXPECT_EQ(served.answered, 512);
    EXPECT_EQ(served.wrong, 0);
    EXPECT_EQ(stats->udp_inline_answers.load() - inline_before, 512u);
  }
  EXPECT_EQ(upstream->calls.load(), 0);
}

TEST_F(ReceiveLoopAllocations, AQueryHandedToTheResolversIsSeenAllocating) {
  testing::RunningServer server(blocklist, options);
  const std::uint16_t port = server.port("udp 127.0.0.1");
  ASSERT_NE(port, 0);
  ASSERT_EQ(exchange(port, queries_for("cached.example", 16), ResponseCode::NoError, 1).wrong, 0);
  const std::uint64_t before = testing::receive_thread_allocations();
  const Served served = exchange(port, queries_for("elsewhere.example", 8), ResponseCode::NoError, 0);
  EXPECT_EQ(served.answered, 8);
  EXPECT_GT(testing::receive_thread_allocations() - before, 0u);
  EXPECT_EQ(upstream->calls.load(), 8);
}

}  // namespace
}  // namespace quarnel::dns

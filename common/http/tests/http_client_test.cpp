#include "common/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/testing/https_test_server.h"

namespace quarnel::common {
namespace {

TEST(HttpClient, SecretsAreMaskedInUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://feeds.example/list.txt", "https://feeds.example/list.txt"},
      {"https://feeds.example/api?key=SECRET&x=1", "https://feeds.example/api?***"},
      {"https://user:SECRET@feeds.example:8443/x", "https://***@feeds.example:8443/x"},
      {"https://a@b:SECRET@feeds.example?SECRET#frag", "https://***@feeds.example?***"},
      {"https://feeds.example/x#SECRET", "https://feeds.example/x"},
      // libcurl takes user and password after one slash, or after three, as well.
      {"https:/user:SECRET@feeds.example/x", "https:/***@feeds.example/x"},
      {"https:///user:SECRET@feeds.example/x", "https:///***@feeds.example/x"},
      {"h:/:SECRET@dp.ltxt", "h:/***@dp.ltxt"},
      // ... and after a scheme that starts with a digit or a sign.
      {"2https://user:SECRET@feeds.example/x", "2https://***@feeds.example/x"},
      {"+x://user:SECRET@feeds.example/x", "+x://***@feeds.example/x"},
      {"https:user:SECRET@feeds.example/x", "***@feeds.example/x"},
      {"not a url?SECRET", "not a url?***"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_secrets(url), masked) << url;
}

TEST(HttpClient, UrlParts) {
  auto a = parse_url("HTTPS://Feeds.Example:8443/x?y");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "Feeds.Example");
  EXPECT_EQ(a->port, 8443);
  EXPECT_EQ(a->default_port, 8443);
  auto b = parse_url("http://[::1]/");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "[::1]");
  EXPECT_FALSE(b->port);
  EXPECT_EQ(b->default_port, 80);
  auto c = parse_url("file:///etc/passwd");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "");
  EXPECT_FALSE(parse_url("no scheme here"));
  EXPECT_FALSE(parse_url("https://a.example:99999/"));
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_error(500, "https://x/"),
            "HTTP status server error (500 Internal Server Error) for url (https://x/)");
  EXPECT_EQ(http_status_error(302, "https://x/"), "HTTP status error (302 Found) for url (https://x/)");
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  HttpRequest request;
  request.url = "file:///etc/hostname";
  request.timeout = std::chrono::seconds(5);
  auto r = http_perform(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpFailure::Kind::Send);
}


// Chunks of a body served whole, slowly, without Content-Length and cut short.
TEST(HttpClient, ChunkCallbacksSumToTheBytesReceived) {
  testing::TestCa ca;
  testing::HttpsTestServer server(ca.issue({}, {"127.0.0.1"}));
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
  struct Case {
    const char* name;
    testing::HttpsTestServer::Reply reply;
    bool complete;
    std::uint64_t announced;
  };
  using Reply = testing::HttpsTestServer::Reply;
  const Case cases[] = {
      {"whole", Reply::with(200, body), true, body.size()},
      {"slow", Reply::with(200, body).in_pieces(40'000, std::chrono::milliseconds(20)), true, body.size()},
      {"no length", Reply::with(200, body).in_pieces(50'000).without_length(), true, 0},
      {"cut short", Reply::with(200, body).in_pieces(50'000).cut_short(120'000), false, body.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/file", {c.reply});
    HttpRequest request;
    request.url = fmt::format("https://127.0.0.1:{}/file", server.port());
    request.ca_pem = ca.cert_pem();
    request.timeout = std::chrono::seconds(20);
    std::uint64_t sum = 0;
    std::size_t calls = 0;
    std::vector<std::uint64_t> announced;
    request.on_chunk = [&](std::size_t n, std::uint64_t total) {
      sum += n;
      ++calls;
      announced.push_back(total);
    };
    auto r = http_perform(request);
    ASSERT_EQ(r.has_value(), c.complete) << (r ? "" : r.error().message);
    if (c.complete) {
      EXPECT_EQ(r->body, body);
      EXPECT_EQ(sum, body.size());
    } else {
      EXPECT_EQ(r.error().kind, HttpFailure::Kind::BodyRead);
      EXPECT_LT(sum, body.size());
      EXPECT_GT(sum, 0u);
    }
    EXPECT_GT(calls, 1u) << "a body this size arrives in more than one chunk";
    for (auto a : announced) EXPECT_EQ(a, c.announced);
  }
}

TEST(HttpClient, TheCapCountsArrivingBytesNotTheAnnouncedLength) {
  testing::TestCa ca;
  testing::HttpsTestServer server(ca.issue({}, {"127.0.0.1"}));
  server.set("/big", {testing::HttpsTestServer::Reply::with(200, std::string(200'000, 'x')).without_length()});
  HttpRequest request;
  request.url = fmt::format("https://127.0.0.1:{}/big", server.port());
  request.ca_pem = ca.cert_pem();
  request.max_body_bytes = 100'000;
  std::uint64_t kept = 0;
  request.on_chunk = [&](std::size_t n, std::uint64_t) { kept += n; };
  auto r = http_perform(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpFailure::Kind::BodyTooLarge);
  EXPECT_LE(kept, 100'000u);
}

// A caller that judges an answer by its status may have a long body cut at
// the cap instead of failing: the status stands, the body is its start,
// whether or not the length was announced.
TEST(HttpClient, ALongBodyIsCutAtTheCapWhenAsked) {
  testing::TestCa ca;
  testing::HttpsTestServer server(ca.issue({}, {"127.0.0.1"}));
  std::string body;
  for (int i = 0; body.size() < 200'000; ++i) body += std::to_string(i) + ",";
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a length" : "without a length");
    auto reply = testing::HttpsTestServer::Reply::with(201, body);
    server.set("/big", {announced ? reply : reply.without_length()});
    HttpRequest request;
    request.url = fmt::format("https://127.0.0.1:{}/big", server.port());
    request.ca_pem = ca.cert_pem();
    request.max_body_bytes = 100'000;
    request.cut_long_body = true;
    auto r = http_perform(request);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_TRUE(r->cut);
    EXPECT_EQ(r->body, body.substr(0, 100'000));
  }
}

TEST(HttpClient, TheAbortFlagEndsATransferBetweenChunks) {
  testing::TestCa ca;
  testing::HttpsTestServer server(ca.issue({}, {"127.0.0.1"}));
  // Ten seconds of body if nobody stops it.
  server.set("/slow", {testing::HttpsTestServer::Reply::with(200, std::string(100'000, 'y'))
                           .in_pieces(1'000, std::chrono::milliseconds(100))});
  HttpRequest request;
  request.url = fmt::format("https://127.0.0.1:{}/slow", server.port());
  request.ca_pem = ca.cert_pem();
  auto abort = std::make_shared<std::atomic<bool>>(false);
  request.abort = abort;
  std::uint64_t received = 0;
  request.on_chunk = [&](std::size_t n, std::uint64_t) {
    received += n;
    if (received >= 3'000) abort->store(true);
  };
  auto r = http_perform(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the transfer was cancelled");
  EXPECT_LT(received, 10'000u);
}

}  // namespace
}  // namespace quarnel::common

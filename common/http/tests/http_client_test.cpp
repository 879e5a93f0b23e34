#include "common/http/http_client.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarnel::common

// The autostart and link-handler entries, written into scratch XDG folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/testing/scratch.h"
#include "common/utf8.h"
#include "shell/desktop_entries.h"
#include "shell/single_instance.h"
#include "shell/page_relay.h"

#include <nlohmann/json.hpp>

namespace quarnel::shell {
namespace {
namespace fs = std::filesystem;
using common::testing::read_text_file;

TEST(DesktopExec, NoPathAddsArgumentsOrFieldCodes) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/opt/quarnel/quarnel-desk", R"("/opt/quarnel/quarnel-desk")"},
      {"/home/a b/quarnel-desk", R"("/home/a b/quarnel-desk")"},
      {R"(/x/"; rm -rf ~; ")", R"("/x/\\"; rm -rf ~; \\"")"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
      {R"(/x\y)", R"("/x\\\\y")"},
      {"/x/100%u", R"("/x/100%%u")"},
  };
  for (const auto& [path, exec] : rows) {
    auto got = desktop_exec_arg(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, exec) << path;
  }
  EXPECT_FALSE(desktop_exec_arg("/x/\nExec=/bin/evil"));
  EXPECT_FALSE(desktop_exec_arg(std::string_view("/x/\0y", 5)));
}

TEST(DesktopExec, DefaultApplicationKeepsOtherLines) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", "[Default Applications]\nx-scheme-handler/quarnel=q.desktop\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/quarnel=q.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/quarnel=old.desktop\n[Added Associations]\nx-scheme-handler/quarnel=old.desktop\n",
       "[Default Applications]\nx-scheme-handler/quarnel=q.desktop\n[Added Associations]\nx-scheme-handler/quarnel=old.desktop\n"},
      {"[Added Associations]\na=b\n", "[Added Associations]\na=b\n\n[Default Applications]\nx-scheme-handler/quarnel=q.desktop\n"},
  };
  for (const auto& [before, after] : rows)
    EXPECT_EQ(with_default_application(before, "x-scheme-handler/quarnel", "q.desktop"), after) << before;
}

class XdgEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  common::testing::ScratchDir scratch;
};

TEST_F(XdgEntriesTest, AutostartEntryOnAndOff) {
  XdgAutostart autostart("/opt/my apps/quarnel-desk", "--minimized");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  const fs::path entry = scratch.path() / "config/autostart/quarnel-desk.desktop";
  ASSERT_EQ(autostart.entry_path(), entry);
  const std::string text = read_text_file(entry);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/quarnel-desk\" \"--minimized\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_TRUE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());  // already off
}

TEST_F(XdgEntriesTest, LinkHandlerEntryAndDefault) {
  fs::create_directories(scratch.path() / "config");
  common::testing::write_text_file(scratch.path() / "config/mimeapps.list", "[Default Applications]\ntext/html=w.desktop\n");
  ASSERT_TRUE(register_link_handler("/usr/bin/quarnel-desk"));
  const std::string entry = read_text_file(scratch.path() / "data/applications/quarnel-desk-link.desktop");
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/quarnel-desk\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quarnel;\n"), std::string::npos);
  EXPECT_EQ(read_text_file(scratch.path() / "config/mimeapps.list"),
            "[Default Applications]\ntext/html=w.desktop\nx-scheme-handler/quarnel=quarnel-desk-link.desktop\n");
  EXPECT_FALSE(register_link_handler("/usr/bin/quarnel\n-desk"));
}

// ---- single instance ----

TEST(SingleInstanceLinks, OnlyLinksWithinTheCaps) {
  using namespace std::string_literals;
  const SingleInstanceLimits limits{3, 40};
  const struct {
    std::string raw;
    std::vector<std::string> links;
  } rows[] = {
      {"quarnel://flow/1\0--minimized\0quarnel:x\0"s, {"quarnel://flow/1", "quarnel:x"}},
      {"https://evil\0QUARNEL://x\0/tmp/f\0"s, {}},
      // At most three arguments are looked at.
      {"a\0b\0c\0quarnel:late\0"s, {}},
      // The byte cap cuts the last argument: it is not taken.
      {"quarnel://panel/1\0quarnel://panel/22222222222222222\0"s, {"quarnel://panel/1"}},
      {"quarnel:no-end"s, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(forwarded_links(row.raw, limits), row.links) << row.raw;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::vector<std::vector<std::string>> wait_for(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return got;
  }
  SingleInstance::OnArgs collect() {
    return [this](std::vector<std::string> links) {
      std::lock_guard lock(mu);
      got.push_back(std::move(links));
    };
  }
  common::testing::ScratchDir scratch;
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsLinksToTheFirst) {
  auto first = SingleInstance::acquire(scratch.path(), {}, collect());
  ASSERT_TRUE(first);
  ASSERT_NE(first->instance, nullptr);
  auto second = SingleInstance::acquire(scratch.path(), {"--minimized", "quarnel://flow/abc", "/etc/passwd"}, nullptr);
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->instance, nullptr);  // it runs elsewhere: the caller exits
  EXPECT_FALSE(second->hand_over_failed) << second->hand_over_failed->full_text();
  EXPECT_EQ(wait_for(1), (std::vector<std::vector<std::string>>{{"quarnel://flow/abc"}}));
  // The socket is private to the user.
  EXPECT_EQ(common::testing::file_mode(scratch.path() / "instance.sock") & 077, 0u);
  // Once the first is gone, the next launch is the first.
  first->instance->stop();
  auto third = SingleInstance::acquire(scratch.path(), {}, collect());
  ASSERT_TRUE(third);
  EXPECT_NE(third->instance, nullptr);
}

TEST_F(SingleInstanceTest, AnotherUserIsRefusedAndOversizedArgumentsAreCut) {
  {
    auto first = SingleInstance::acquire(scratch.path(), {}, collect(), {}, [](uid_t) { return false; });
    ASSERT_TRUE(first && first->instance);
    EXPECT_FALSE(forward_to_instance(scratch.path() / "instance.sock", {"quarnel://flow/1"}));
    // A launch the running instance refused does not become a second one.
    auto second = SingleInstance::acquire(scratch.path(), {"quarnel://flow/2"}, nullptr);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(second->instance, nullptr);
    EXPECT_TRUE(second->hand_over_failed);
    EXPECT_TRUE(wait_for(1).empty());
  }
  auto first = SingleInstance::acquire(scratch.path(), {}, collect(), SingleInstanceLimits{4, 64});
  ASSERT_TRUE(first && first->instance);
  // Far more than the instance reads: it takes its part, answers and stops
  // reading, and the sender's rest meets a closed socket. Handed over all the same.
  const std::string huge = "quarnel://view/" + std::string(1 << 20, 'A');
  const auto sent = forward_to_instance(scratch.path() / "instance.sock", {"quarnel:a", huge, "quarnel:b"});
  EXPECT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(wait_for(1), (std::vector<std::vector<std::string>>{{"quarnel:a"}}));
}

// A stand-in for the running instance: reads `read` bytes (all, when 0) of
// one hand-over, waits until `answer_after` is released, then answers
// `answer` (nothing, when empty) and closes.
class FakeInstance {
 public:
  FakeInstance(const fs::path& socket, std::size_t read, std::string answer)
      : read_(read), answer_(std::move(answer)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 1) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeInstance() {
    release();
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool listening() const { return listen_ >= 0; }
  // Lets the answer go.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until the stand-in has read its part.
  bool wait_read(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return has_read_; });
  }

 private:
  void serve() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t got = 0;
    char buf[4096];
    while (read_ == 0 || got < read_) {
      const ssize_t n = ::recv(fd, buf, read_ == 0 ? sizeof buf : std::min(sizeof buf, read_ - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::unique_lock lock(mu_);
    has_read_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (!answer_.empty()) (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  std::size_t read_;
  std::string answer_;
  int listen_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false, has_read_ = false;
  std::thread thread_;
};

// The sender's side of a hand-over against instances that behave each their
// own way: what the instance answered decides, not what became of the rest
// of a long message, and a slow answer is waited for.
TEST(SingleInstanceHandOver, TheAnswerDecidesAndASlowOneIsWaitedFor) {
  // Five arguments of 120 kB, far past the instance's 16 KiB read and the
  // socket's buffers: the tail of the message meets a closed socket.
  std::vector<std::string> args = {"quarnel://panel/rules"};
  for (int i = 0; i < 5; ++i) args.push_back("--x=" + std::string(120'000, static_cast<char>('a' + i)));
  const struct {
    const char* name;
    std::size_t read;
    std::string answer;
    // The answer comes once the sender has waited longer than an instance
    // reads (2 s): a slow instance.
    bool slow;
    std::chrono::milliseconds answer_wait;
    bool handed_over;
  } rows[] = {
      {"answered after a part, then closed (EPIPE)", 16 * 1024 + 1, "ok\n", false, kHandOverAnswerWait, true},
      {"read it all, answered late", 0, "ok\n", true, kHandOverAnswerWait, true},
      {"read a part and closed without an answer", 16 * 1024 + 1, "", false, kHandOverAnswerWait, false},
      {"read it all, answered something else", 0, "no\n", false, kHandOverAnswerWait, false},
      // Never answers within the wait (released only when the stand-in goes).
      {"no answer within the wait", 0, "ok\n", true, std::chrono::milliseconds(300), false},
  };
  for (const auto& row : rows) {
    common::testing::ScratchDir scratch;
    const fs::path socket = scratch.path() / "instance.sock";
    FakeInstance fake(socket, row.read, row.answer);
    ASSERT_TRUE(fake.listening()) << row.name;
    std::optional<common::Result<void>> sent;
    std::thread sender([&] { sent = forward_to_instance(socket, args, row.answer_wait); });
    ASSERT_TRUE(fake.wait_read(std::chrono::seconds(60))) << row.name << ": the stand-in never read (a hang guard)";
    if (row.slow && row.answer_wait == kHandOverAnswerWait) {
      // Longer than the 2 s a sender used to wait, well within its wait now.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      fake.release();
    } else if (!row.slow) {
      fake.release();
    }
    sender.join();
    ASSERT_TRUE(sent.has_value()) << row.name;
    EXPECT_EQ(sent->has_value(), row.handed_over) << row.name << ": " << (sent->has_value() ? "" : sent->error().full_text());
  }
}

// ---- the page relay ----

TEST(PageRelay, HostileTextArrivesAsText) {
  const std::string texts[] = {
      R"(he said "hi" \ ')", "</script><script>alert(1)</script>", "line\u2028sep\u2029end", "\n\r\t\x01", "ünï", "",
  };
  for (const auto& t : texts) {
    const std::string lit = script_string_literal(t);
    EXPECT_EQ(lit.find("</"), std::string::npos) << lit;
    EXPECT_EQ(lit.find("\u2028"), std::string::npos) << lit;
    EXPECT_EQ(lit.find("\u2029"), std::string::npos) << lit;
    EXPECT_EQ(lit.find('\n'), std::string::npos) << lit;
    // A script string literal that is also JSON: it reads back as the text.
    EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), t) << lit;
  }
  const UiEvent batch[] = {{"packet-event", R"({"a":"</script>"})"}, {"engine-mode", "\"pipe\""}};
  EXPECT_EQ(delivery_script(batch),
            R"(__QUARNEL_SHELL_DELIVER__(["packet-event","{\"a\":\"<\/script>\"}","engine-mode","\"pipe\""]);)");
}

// The web view drops a script that is not UTF-8 without a word: bytes that
// are not become U+FFFD wherever text reaches the page, in an answer's
// value or error, in an event, in the script itself.
TEST(PageRelay, BytesThatAreNotUtf8ReachThePageAsReplacementCharacters) {
  const std::string bad = "crash-\xff\xfe\xc0.txt";
  const std::string shown = "crash-\uFFFD\uFFFD\uFFFD.txt";
  const struct {
    std::string in, out;
  } rows[] = {
      {bad, shown},
      {"ok \u00fc\u2603", "ok \u00fc\u2603"},
      {"\xe2\x82", "\uFFFD"},              // a cut sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's form
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(page_text(row.in), row.out);
    EXPECT_EQ(nlohmann::json::parse(script_string_literal(row.in)).get<std::string>(), row.out);
  }
  const std::string value = R"({"crash_reports":[{"name":")" + bad + R"("}]})";
  const auto answer = page_answer(value);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(nlohmann::json::parse(*answer)["crash_reports"][0]["name"], shown) << "still JSON, the name replaced";
  EXPECT_EQ(page_answer(std::unexpected("cannot read " + bad)), std::unexpected("cannot read " + shown));
  const UiEvent batch[] = {{"detection", R"({"process":")" + bad + R"("})"}};
  EXPECT_TRUE(common::valid_utf8(delivery_script(batch)));
  EXPECT_TRUE(common::valid_utf8(reply_script(3, reply_envelope(value))));

  // The calls both hosts are given answer the same way, value and error.
  std::vector<commands::CommandAnswer> seen;
  const PageCalls calls = answering_in_utf8([&](std::string_view command, std::string_view, commands::CommandReply reply) {
    if (command == "unknown") return false;
    reply(command == "fails" ? commands::CommandAnswer(std::unexpected(bad)) : commands::CommandAnswer(value));
    return true;
  });
  const auto keep = [&](commands::CommandAnswer a) { seen.push_back(std::move(a)); };
  EXPECT_TRUE(calls("get_rust_diagnostics", "{}", keep));
  EXPECT_TRUE(calls("fails", "{}", keep));
  EXPECT_FALSE(calls("unknown", "{}", keep));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], page_answer(value));
  EXPECT_EQ(seen[1], commands::CommandAnswer(std::unexpected(shown)));
}

TEST(PageRelay, ScriptMessagesOnlyFromTheMainFrameAtTheAssetOrigin) {
  const std::string_view origin = "quarnel-app://localhost";
  const struct {
    ScriptMessageCheck check;
    bool taken;
  } rows[] = {
      {{"tok", "tok", "quarnel-app://localhost/index.html", origin, 100}, true},
      {{"tok", "tok", "quarnel-app://localhost", origin, 100}, true},
      {{"", "tok", "quarnel-app://localhost/index.html", origin, 100}, false},     // a subframe: no bridge token
      {{"tik", "tok", "quarnel-app://localhost/index.html", origin, 100}, false},
      {{"", "", "quarnel-app://localhost/index.html", origin, 100}, false},
      {{"tok", "tok", "https://evil.example/index.html", origin, 100}, false},      // a foreign page
      {{"tok", "tok", "quarnel-app://localhost.evil/x", origin, 100}, false},
      {{"tok", "tok", "quarnel-app://localhost/index.html", origin, kMaxScriptMessageBytes + 1}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(accept_script_message(row.check).has_value(), row.taken) << row.check.page_uri << " " << row.check.token;
}

TEST(PageRelay, RepliesCarryTheValueOrTheErrorText) {
  EXPECT_EQ(reply_envelope(std::string(R"({"x":1})")), R"({"ok":true,"value":{"x":1}})");
  EXPECT_EQ(reply_envelope(std::string()), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(std::unexpected(std::string("Command \"x\" not found"))),
            R"({"ok":false,"error":"Command \"x\" not found"})");
  // Back to the page as a call with the call's id and the envelope as an
  // escaped literal: an answer carrying "</script>" ends nothing.
  EXPECT_EQ(reply_script(7, reply_envelope(std::string(R"("</script>")"))),
            R"(__QUARNEL_SHELL_REPLY__(7,"{\"ok\":true,\"value\":\"<\/script>\"}");)");
}

TEST(PageRelay, TheCallIdIsAWholeNumberTheBridgeCanCount) {
  const struct {
    const char* message;
    std::optional<std::uint64_t> id;
  } rows[] = {
      {R"({"t":"x","i":1,"c":"get_status"})", 1},
      {R"({"i":9007199254740991})", 9007199254740991ull},
      {R"({"i":9007199254740992})", std::nullopt},  // past what a script number counts exactly
      {R"({"i":0})", std::nullopt},
      {R"({"i":-3})", std::nullopt},
      {R"({"i":1.5})", std::nullopt},
      {R"({"i":"1"})", std::nullopt},
      {R"({"c":"get_status"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(script_message_id(nlohmann::json::parse(row.message)), row.id) << row.message;
}

}  // namespace
}  // namespace quarnel::shell

#include "commands/canary_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/tests/fake_host.h"
#include "common/testing/eventually.h"
#include "common/unique_fd.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

// A TCP socket bound to 0.0.0.0 at a port the system chose; listening when asked.
struct BoundSocket {
  common::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  explicit BoundSocket(bool listen) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    socklen_t len = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && (!listen || ::listen(fd.get(), 4) == 0) &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port = ntohs(at.sin_port);
  }
};

std::uint16_t free_port() { return BoundSocket(false).port; }

bool knock(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

using common::testing::eventually;

std::string ports_payload(std::initializer_list<std::uint16_t> ports) {
  std::string out = R"({"args":{"ports":[)";
  for (auto p : ports) out += std::to_string(p) + ",";
  if (ports.size() != 0) out.pop_back();
  return out + "]}}";
}

class CanaryCommands : public ::testing::Test {
 protected:
  CanaryCommands() { host_.canaries = std::make_shared<monitors::CanaryRegistry>(host_.ring, common::system_clock()); }
  ~CanaryCommands() override { (void)host_.call("disarm_canaries"); }

  FakeHost host_;
};

TEST_F(CanaryCommands, ArmTouchStatusDisarm) {
  EXPECT_EQ(host_.call("get_canary_status"), R"({"enabled":false,"rows":[]})");
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const auto armed = host_.call("arm_canaries", ports_payload({port, port}));
  ASSERT_TRUE(armed) << armed.error();
  const std::string row_prefix = R"({"port":)" + std::to_string(port) + R"(,"armed":true,"error":null,)";
  EXPECT_EQ(*armed, R"({"enabled":true,"rows":[)" + row_prefix +
                        R"("touches":0,"last_peer":null,"last_touch_ms":null}]})");

  ASSERT_TRUE(knock(port));
  ASSERT_TRUE(eventually([&] { return host_.canaries->status().rows.at(0).touches == 1; }));
  const auto status = host_.call("get_canary_status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with(R"({"enabled":true,"rows":[)" + row_prefix +
                                  R"("touches":1,"last_peer":"127.0.0.1","last_touch_ms":)"))
      << *status;
  ASSERT_TRUE(eventually([&] { return host_.ring->lock()->recent_events.size() == 1; }));

  EXPECT_EQ(host_.call("disarm_canaries"), R"({"enabled":false,"rows":[]})");
  EXPECT_FALSE(knock(port));  // the listener is gone and the port free
  EXPECT_EQ(host_.call("get_canary_status"), R"({"enabled":false,"rows":[]})");
}

TEST_F(CanaryCommands, APortInUseIsReportedInItsRow) {
  BoundSocket taken(true);
  ASSERT_NE(taken.port, 0);
  const auto armed = host_.call("arm_canaries", ports_payload({taken.port}));
  ASSERT_TRUE(armed) << armed.error();
  const std::string prefix = R"({"enabled":false,"rows":[{"port":)" + std::to_string(taken.port) +
                             R"(,"armed":false,"error":"port in use — not armed ()";
  EXPECT_TRUE(armed->starts_with(prefix)) << *armed;
}

TEST_F(CanaryCommands, TooManyPortsAreRefusedAndNothingIsArmed) {
  std::string payload = R"({"args":{"ports":[)";
  for (std::size_t i = 0; i <= monitors::kMaxCanaryPorts; ++i) payload += std::to_string(40000 + i) + ",";
  payload.back() = ']';
  payload += "}}";
  const auto refused = host_.call("arm_canaries", payload);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(host_.call("get_canary_status"), R"({"enabled":false,"rows":[]})");
}

TEST_F(CanaryCommands, BadArgumentsAreRefused) {
  for (const char* payload : {R"({"args":{"ports":[70000]}})", R"({"args":{"ports":["80"]}})",
                              R"({"args":{"ports":[1],"ports":[2]}})"})
    EXPECT_FALSE(host_.call("arm_canaries", payload)) << payload;
  EXPECT_EQ(host_.call("get_canary_status"), R"({"enabled":false,"rows":[]})");
}

TEST(CanaryCommandsWithoutRegistry, StatusIsEmptyAndArmingSaysWhy) {
  FakeHost host;
  EXPECT_EQ(host.call("get_canary_status"), R"({"enabled":false,"rows":[]})");
  EXPECT_EQ(host.call("disarm_canaries"), R"({"enabled":false,"rows":[]})");
  const auto armed = host.call("arm_canaries", R"({"args":{}})");
  ASSERT_FALSE(armed);
  EXPECT_NE(armed.error().find("not available"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::commands

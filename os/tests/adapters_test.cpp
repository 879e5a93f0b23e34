#include "os/adapters.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {

using common::testing::ScratchDir;
using common::testing::write_text_file;

struct LinuxFixture {
  ScratchDir dir;
  LinuxResolverFiles files;
  LinuxFixture() {
    files.resolv_conf = dir / "resolv.conf";
    files.resolved_links = dir / "netif";
    files.route_table = dir / "route";
    files.sys_class_net = dir / "net";
    std::filesystem::create_directories(files.resolved_links);
    std::filesystem::create_directories(files.sys_class_net / "lo");
    // The loopback interface stands for the adapter with the default route.
    write_text_file(files.route_table,
                    "Iface\tDestination\tGateway\tFlags\nlo\t00000000\t0101A8C0\t0003\n");
  }
  const AdapterRecord* loopback(const AdaptersAnswer& a) const {
    for (auto& r : a.adapters)
      if (r.friendly_name == u"lo") return &r;
    return nullptr;
  }
};

TEST(LinuxAdapters, DefaultRouteInterfaceCarriesResolvConfServers) {
  LinuxFixture f;
  write_text_file(f.files.resolv_conf,
                  "# comment\nsearch example\nnameserver 10.0.0.53\nnameserver fe80::1%eth0\nnameserver bogus\n");
  write_text_file(f.files.sys_class_net / "lo" / "uevent", "INTERFACE=lo\nDEVTYPE=loopbackish\n");
  auto answer = linux_adapter_table(f.files)->get_adapters_addresses(kAfUnspec, 6, 1 << 20);
  ASSERT_EQ(answer.rc, kErrorSuccess);
  const AdapterRecord* lo = f.loopback(answer);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->oper_status, kIfOperStatusUp);
  EXPECT_EQ(lo->description, u"loopbackish");
  ASSERT_EQ(lo->dns_servers.size(), 2u);
  EXPECT_EQ(lo->dns_servers[0]->family, kAfInet);
  EXPECT_EQ(lo->dns_servers[0]->address, (std::vector<std::uint8_t>{10, 0, 0, 53}));
  EXPECT_EQ(lo->dns_servers[1]->family, kAfInet6);
  EXPECT_EQ(lo->dns_servers[1]->address[0], 0xfe);
}

TEST(LinuxAdapters, PerLinkServersWinOverTheGlobalList) {
  LinuxFixture f;
  write_text_file(f.files.resolv_conf, "nameserver 10.0.0.53\n");
  write_text_file(f.files.resolved_links / std::to_string(::if_nametoindex("lo")),
                  "# state\nLLMNR=no\nSERVERS=10.9.9.9 2001:db8::53\n");
  auto answer = linux_adapter_table(f.files)->get_adapters_addresses(kAfUnspec, 6, 1 << 20);
  const AdapterRecord* lo = f.loopback(answer);
  ASSERT_NE(lo, nullptr);
  ASSERT_EQ(lo->dns_servers.size(), 2u);
  EXPECT_EQ(lo->dns_servers[0]->address, (std::vector<std::uint8_t>{10, 9, 9, 9}));
}

TEST(LinuxAdapters, SmallBufferReportsOverflowAndTheSizeThatFits) {
  LinuxFixture f;
  write_text_file(f.files.resolv_conf, "nameserver 10.0.0.53\n");
  auto table = linux_adapter_table(f.files);
  auto small = table->get_adapters_addresses(kAfUnspec, 6, 64);
  ASSERT_EQ(small.rc, kErrorBufferOverflow);
  EXPECT_TRUE(small.adapters.empty());
  auto fits = table->get_adapters_addresses(kAfUnspec, 6, small.required_size);
  EXPECT_EQ(fits.rc, kErrorSuccess);
  EXPECT_EQ(adapters_buffer_size(fits.adapters), small.required_size);
}

TEST(LinuxAdapters, MissingConfigurationMeansNoServers) {
  LinuxFixture f;
  auto answer = linux_adapter_table(f.files)->get_adapters_addresses(kAfUnspec, 6, 1 << 20);
  ASSERT_EQ(answer.rc, kErrorSuccess);
  for (auto& r : answer.adapters) EXPECT_TRUE(r.dns_servers.empty());
}

TEST(ScriptedAdapters, AnswersInOrderAndRepeatsTheLast) {
  ScriptedAdapterTable t;
  t.push({kErrorBufferOverflow, 5000, {}});
  t.push_adapters({AdapterRecord{}});
  EXPECT_EQ(t.get_adapters_addresses(0, 6, 100).rc, kErrorBufferOverflow);
  EXPECT_EQ(t.get_adapters_addresses(0, 6, 5000).adapters.size(), 1u);
  EXPECT_EQ(t.get_adapters_addresses(0, 6, 5000).adapters.size(), 1u);
  ASSERT_EQ(t.calls().size(), 3u);
  EXPECT_EQ(t.calls()[0].buffer_size, 100u);
}

}  // namespace
}  // namespace quarnel::os

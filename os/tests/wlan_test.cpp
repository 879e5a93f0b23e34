#include "os/wlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "common/base64.h"

namespace quarnel::os {
namespace {

// Replies as the kernel sends them over generic netlink (little-endian,
// port id 1234), to a family request of sequence 1 and an interface request
// of sequence 2. Attribute order and padding follow the kernel's writers;
// the attributes this reader does not use are there to be skipped.

// The attributes of station wlp2s0 (index 3) that do not depend on its
// association, and the nested statistics every interface message ends with.
const std::string kStationAttributes =
    "0800030003000000"  // interface index 3
    "0b000400776c703273300000"  // name "wlp2s0"
    "0800010000000000"  // wiphy 0
    "0800050002000000"  // type 2
    "0c0099000300000000000000"  // wireless device
    "0a00060002c0ffee00010000"  // address
    "08002e0007000000"  // generation
    "0500530000000000";  // 4addr off
const std::string kQueueStatistics = "1400098108000100000000000800020000000000";  // queue statistics (nested)

const std::string kFamilyReply =
    "580000001000000001000000d2040000"  // new family: header
    "01020000"  // generic header
    "0c0002006e6c383032313100"  // family name "nl80211"
    "060001001c000000"  // family id 28
    "0800030001000000"  // version 1
    "0800040000000000"  // header size 0
    "080005003d010000"  // highest attribute
    "18000680140001800800010005000000080002000e000000";  // operations (nested)
const std::string kNoFamilyReply =
    "340000000200000001000000d2040000"  // error: header
    "feffffff"  // error -2 (ENOENT)
    "20000000100001000100000000000000030100000c0002006e6c383032313100";  // the request, echoed
const std::string kDumpAssociated =
    "880000001c00020002000000d2040000"  // interface ap0: header
    "07010000"  // generic header
    "0800030005000000"  // interface index 5
    "0800040061703000"  // name "ap0"
    "0800010000000000"  // wiphy 0
    "0800050003000000"  // type 3
    "0c0099000500000000000000"  // wireless device
    "0a00060002c0ffee00010000"  // address
    "08002e0007000000"  // generation
    "0500530000000000"  // 4addr off
    "080026003c140000"  // frequency 5180
    "0d0034004d79486f7473706f74000000"  // SSID (9 bytes)
    "1400098108000100000000000800020000000000"  // queue statistics (nested)
    "600000001c00020002000000d2040000"  // interface (none): header
    "07010000"  // generic header
    "0800010000000000"  // wiphy 0
    "080005000a000000"  // type 10
    "0c0099000100000000000000"  // wireless device
    "0a00060002c0ffee00010000"  // address
    "08002e0007000000"  // generation
    "0500530000000000"  // 4addr off
    "1400098108000100000000000800020000000000"  // queue statistics (nested)
    "880000001c00020002000000d2040000"  // interface wlp2s0: header
    "07010000" +  // generic header
    kStationAttributes +
    "080026003c140000"  // frequency 5180
    "0c003400436166c3a9203547" +  // SSID (8 bytes)
    kQueueStatistics;
const std::string kDumpEnd =
    "140000000300020002000000d2040000"  // end of dump: header
    "00000000";  // status 0
const std::string kDumpNotAssociated =
    "740000001c00020002000000d2040000"  // interface wlp2s0: header
    "07010000" +  // generic header
    kStationAttributes + kQueueStatistics + kDumpEnd;
const std::string kDumpNoWireless = kDumpEnd;
const std::string kSingleAnswer =
    "2c0000001c00000002000000d2040000"  // interface wlp2s0: header
    "07010000"  // generic header
    "0800030003000000"  // interface index 3
    "0800050002000000"  // type 2
    "08003400486f6d65";  // SSID (4 bytes)
const std::string kNoSuchInterface =
    "300000000200000002000000d2040000"  // error: header
    "edffffff"  // error -19 (ENODEV)
    "1c0000001c0001000200000000000000050000000800030009000000";  // the request, echoed

std::vector<std::uint8_t> bytes(std::string_view hex) {
  auto decoded = common::hex_decode(hex);
  EXPECT_TRUE(decoded.has_value()) << hex;
  return decoded ? std::vector<std::uint8_t>(decoded->begin(), decoded->end()) : std::vector<std::uint8_t>{};
}

std::string ssid_text(const WlanSsid& ssid) {
  return std::string(reinterpret_cast<const char*>(ssid.bytes.data()), std::min<std::size_t>(ssid.length, kWlanSsidBytes));
}

TEST(Nl80211Replies, TheFamilyNumberOrNoWirelessStack) {
  auto family = read_nl80211_family(bytes(kFamilyReply), 1);
  ASSERT_TRUE(family.has_value()) << family.error().message;
  EXPECT_EQ(*family, 28);

  // A kernel without the wireless stack has no such family.
  auto none = read_nl80211_family(bytes(kNoFamilyReply), 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().os_code, ENOENT);

  // An error number that is no negated errno (the most negative one has no
  // positive) is a protocol error, not a number read past its range.
  auto odd = read_nl80211_family(bytes("140000000200000001000000d204000000000080"), 1);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().os_code, EPROTO);

  // The answer to another request, and a reply cut short, name nothing.
  EXPECT_FALSE(read_nl80211_family(bytes(kFamilyReply), 2).has_value());
  const auto whole = bytes(kFamilyReply);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{15}, std::size_t{16}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    auto cut_reply = read_nl80211_family(std::span(whole).first(cut), 1);
    // Cut inside the family id's attribute or before it: no number, never a
    // number read from beyond the datagram.
    EXPECT_FALSE(cut_reply.has_value());
  }
}

struct DumpCase {
  const char* name;
  std::vector<std::string> datagrams;
  // The interfaces read, as "index:ssid" ("-" when not associated).
  std::vector<std::string> expected;
};

std::string row_text(const Nl80211Interface& row) {
  return std::to_string(row.ifindex) + ":" + (row.ssid ? ssid_text(*row.ssid) : "-");
}

TEST(Nl80211Replies, TheInterfacesOfADump) {
  const DumpCase cases[] = {
      // An access point's own network and a device without a network
      // interface are passed over; the station's SSID is read as sent.
      {"SSID present", {kDumpAssociated, kDumpEnd}, {"3:Caf\xc3\xa9 5G"}},
      {"SSID absent", {kDumpNotAssociated}, {"3:-"}},
      {"no wireless interface", {kDumpNoWireless}, {}},
      {"one interface asked for", {kSingleAnswer}, {"3:Home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Nl80211Interface> rows;
    bool whole = false;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
      auto read = read_nl80211_interfaces(bytes(c.datagrams[i]), 28, 2, rows);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // Only the last datagram of the answer ends it.
      EXPECT_EQ(*read, i + 1 == c.datagrams.size());
      whole = *read;
    }
    EXPECT_TRUE(whole);
    std::vector<std::string> got;
    for (const auto& row : rows) got.push_back(row_text(row));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Nl80211Replies, RefusalsForeignAndDamagedMessages) {
  std::vector<Nl80211Interface> rows;
  auto refused = read_nl80211_interfaces(bytes(kNoSuchInterface), 28, 2, rows);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code, ENODEV);

  // Another family's or another request's messages are not this answer.
  for (const auto& [family, seq] : {std::pair<std::uint16_t, std::uint32_t>{29, 2}, {28, 3}}) {
    rows.clear();
    auto read = read_nl80211_interfaces(bytes(kDumpAssociated), family, seq, rows);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read);
    EXPECT_TRUE(rows.empty());
  }

  // A message whose length runs past the datagram is not read at all; an
  // attribute that does is dropped with the rest of its message's
  // attributes, so no SSID is taken from bytes that were never sent.
  const auto single = bytes(kSingleAnswer);
  rows.clear();
  auto cut = read_nl80211_interfaces(std::span(single).first(single.size() - 1), 28, 2, rows);
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(*cut);
  EXPECT_TRUE(rows.empty());

  auto lying = single;
  lying[single.size() - 8] = 0x40;  // the SSID attribute claims 64 bytes
  rows.clear();
  auto read = read_nl80211_interfaces(lying, 28, 2, rows);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].ssid.has_value());

  // An SSID longer than any network's (40 bytes against the 32 of the
  // buffer) keeps its length as sent, for the caller to cap, and only its
  // first 32 bytes.
  std::vector<std::uint8_t> long_ssid = bytes(
      "500000001c00000002000000d2040000"
      "07010000"
      "0800030003000000"
      "0800050002000000");
  const std::uint8_t header[] = {0x2c, 0x00, 0x34, 0x00};
  long_ssid.insert(long_ssid.end(), std::begin(header), std::end(header));
  long_ssid.insert(long_ssid.end(), 32, 'x');
  long_ssid.insert(long_ssid.end(), 8, 'y');
  rows.clear();
  ASSERT_TRUE(read_nl80211_interfaces(long_ssid, 28, 2, rows).has_value());
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].ssid.has_value());
  EXPECT_EQ(rows[0].ssid->length, 40u);
  EXPECT_EQ(std::string(rows[0].ssid->bytes.begin(), rows[0].ssid->bytes.end()), std::string(32, 'x'));
}

// The system's client against this machine's kernel: listing fails where
// the kernel has no wireless stack, and where it lists interfaces, each
// one's own query agrees with the state the listing gave it. (The build
// machine has no wireless device, so the replies above are recorded.)
TEST(Nl80211Replies, TheSystemClientAgreesWithItself) {
  auto client = system_wlan_client();
  auto interfaces = client->interfaces();
  if (!interfaces) {
    EXPECT_NE(interfaces.error().os_code, 0) << interfaces.error().message;
    return;
  }
  for (const auto& interface : *interfaces) {
    SCOPED_TRACE(interface.index);
    EXPECT_EQ(client->current_ssid(interface).has_value(), interface.state == kWlanInterfaceConnected);
  }
}

}  // namespace
}  // namespace quarnel::os

#include "os/etw_provider.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

namespace quarnel::os::etw {
namespace {

constexpr std::uint16_t kDnsQueryCompletedEventId = 3008;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFiletimeUnixOffset = 116'444'736'000'000'000;

std::int64_t filetime_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kFiletimeUnixOffset;
}

}  // namespace

std::int64_t event_timestamp_now() { return filetime_now(); }

common::Result<PublishOutcome> publish_event(EventMessage event) {
  if (event.thread_id == 0) event.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  if (event.timestamp == 0) event.timestamp = filetime_now();
  auto bytes = encode_event(event);
  if (!bytes) return common::fail("ETW event does not fit a datagram of the session");

  PublishOutcome out;
  for_each_session([&](const std::string& stem, const SessionRecord& rec) {
    bool takes = false;
    for (const EnabledProvider& e : rec.providers) {
      if (e.provider == event.provider && provider_accepts(e, event.descriptor)) takes = true;
    }
    if (takes) {
      ++out.sessions_enabled;
      if (send_datagram(session_socket_path(stem), *bytes)) ++out.delivered;
    }
    return true;
  });
  return out;
}

EventMessage dns_client_event_message(const DnsClientEvent& e) {
  EventMessage m;
  m.provider = kDnsClientProvider;
  m.descriptor.Id = kDnsQueryCompletedEventId;
  m.descriptor.Level = 4;
  m.process_id = e.process_id;
  m.properties.push_back(utf16_property(u"QueryName", e.query_name));
  m.properties.push_back(uint32_property(u"QueryType", e.query_type));
  m.properties.push_back(uint64_property(u"QueryOptions", e.query_options));
  m.properties.push_back(uint32_property(u"QueryStatus", e.query_status));
  m.properties.push_back(utf16_property(u"QueryResults", e.query_results));
  return m;
}

common::Result<PublishOutcome> publish_dns_client_event(const DnsClientEvent& event) {
  return publish_event(dns_client_event_message(event));
}

namespace {

EventMessage kernel_process_message(std::uint16_t id, std::uint32_t process_id) {
  EventMessage m;
  m.provider = kKernelProcessProvider;
  m.descriptor.Id = id;
  m.descriptor.Level = 4;
  m.descriptor.Keyword = kKernelProcessKeywordProcess;
  m.process_id = process_id;
  m.properties.push_back(uint32_property(u"ProcessID", process_id));
  return m;
}

}  // namespace

EventMessage kernel_process_start_message(const KernelProcessStart& e) {
  EventMessage m = kernel_process_message(kKernelProcessStartId, e.process_id);
  m.properties.push_back(uint64_property(u"CreateTime", static_cast<std::uint64_t>(filetime_now())));
  m.properties.push_back(uint32_property(u"ParentProcessID", e.parent_process_id));
  m.properties.push_back(uint32_property(u"SessionID", 0));
  m.properties.push_back(utf16_property(u"ImageName", e.image_name));
  return m;
}

EventMessage kernel_process_stop_message(const KernelProcessStop& e) {
  EventMessage m = kernel_process_message(kKernelProcessStopId, e.process_id);
  m.properties.push_back(uint64_property(u"ExitTime", static_cast<std::uint64_t>(filetime_now())));
  m.properties.push_back(uint32_property(u"ExitCode", e.exit_code));
  if (e.image_name) m.properties.push_back(utf16_property(u"ImageName", *e.image_name));
  return m;
}

EventMessage kernel_udp_event_message(const KernelUdpEvent& e) {
  const bool v6 = e.local_address.size() == 16;
  const bool sent = e.direction == UdpDirection::Sent;
  EventMessage m;
  m.provider = kKernelNetworkProvider;
  m.descriptor.Id = sent ? (v6 ? kKernelUdpSentV6Id : kKernelUdpSentV4Id)
                         : (v6 ? kKernelUdpReceivedV6Id : kKernelUdpReceivedV4Id);
  m.descriptor.Level = 4;
  m.descriptor.Keyword = v6 ? kKernelNetworkKeywordIpv6 : kKernelNetworkKeywordIpv4;
  m.process_id = e.process_id;
  const auto& src = sent ? e.local_address : e.remote_address;
  const auto& dst = sent ? e.remote_address : e.local_address;
  const std::uint16_t sport = sent ? e.local_port : e.remote_port;
  const std::uint16_t dport = sent ? e.remote_port : e.local_port;
  m.properties.push_back(uint32_property(u"PID", e.process_id));
  m.properties.push_back(uint32_property(u"size", e.size));
  m.properties.push_back(binary_property(u"daddr", dst));
  m.properties.push_back(binary_property(u"saddr", src));
  m.properties.push_back(uint16_property(u"dport", htons(dport)));
  m.properties.push_back(uint16_property(u"sport", htons(sport)));
  m.properties.push_back(uint32_property(u"seqnum", 0));
  m.properties.push_back(uint32_property(u"connid", 0));
  return m;
}

common::Result<PublishOutcome> publish_kernel_process_start(const KernelProcessStart& event) {
  return publish_event(kernel_process_start_message(event));
}
common::Result<PublishOutcome> publish_kernel_process_stop(const KernelProcessStop& event) {
  return publish_event(kernel_process_stop_message(event));
}
common::Result<PublishOutcome> publish_kernel_udp_event(const KernelUdpEvent& event) {
  return publish_event(kernel_udp_event_message(event));
}

bool remove_property(EventMessage& event, std::u16string_view name) {
  return std::erase_if(event.properties, [&](const EventProperty& p) { return p.name == name; }) != 0;
}

}  // namespace quarnel::os::etw

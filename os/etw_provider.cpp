#include "os/etw_provider.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace quarnel::os::etw {
namespace {

constexpr std::uint16_t kDnsQueryCompletedEventId = 3008;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFiletimeUnixOffset = 116'444'736'000'000'000;

}  // namespace

common::Result<PublishOutcome> publish_event(EventMessage event) {
  if (event.thread_id == 0) event.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  if (event.timestamp == 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    event.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kFiletimeUnixOffset;
  }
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

}  // namespace quarnel::os::etw

#include "state/dns_proxy_status.h"

#include <utility>

#include "common/json_writer.h"

namespace quarnel::state {

std::string_view filtering_suppressed_text(FilteringSuppressed reason) {
  return reason == FilteringSuppressed::vpn_owns_dns ? "vpn-owns-dns" : "user-declined";
}

std::string dns_proxy_status_json(const DnsProxyStatus& s) {
  common::JsonWriter out;
  out.begin_object();
  out.key("active");
  out.boolean(s.active);
  out.key("bind_port");
  out.integer(s.bind_port);
  out.key("bind_v6_ok");
  out.boolean(s.bind_v6_ok);
  out.key("redirect_active");
  out.boolean(s.redirect_active);
  out.key("redirect_interface_index");
  if (s.redirect_interface_index)
    out.integer(*s.redirect_interface_index);
  else
    out.null();
  out.key("provider_transport");
  out.string(s.provider_transport);
  out.key("provider_servers");
  out.begin_array();
  for (const auto& server : s.provider_servers) out.string(server);
  out.end_array();
  out.key("provider_profile_id");
  out.string(s.provider_profile_id);
  out.key("last_error");
  if (s.last_error)
    out.string(*s.last_error);
  else
    out.null();
  out.key("filtering_suppressed");
  if (s.filtering_suppressed)
    out.string(filtering_suppressed_text(*s.filtering_suppressed));
  else
    out.null();
  out.end_object();
  return out.take();
}

DnsProxyStatusCell& lite_dns_proxy_status_cell() {
  static DnsProxyStatusCell cell;
  return cell;
}

void LiteQueryLog::push(LiteQueryLogEntry entry) {
  if (slots_.empty()) slots_.resize(kLiteQueryLogCapacity);
  if (size_ == kLiteQueryLogCapacity) {
    head_ = (head_ + 1) % kLiteQueryLogCapacity;
    --size_;
  }
  slots_[(head_ + size_) % kLiteQueryLogCapacity] = std::move(entry);
  ++size_;
}

std::vector<LiteQueryLogEntry> LiteQueryLog::entries() const {
  std::vector<LiteQueryLogEntry> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(at(i));
  return out;
}

LiteQueryLogCell& lite_dns_query_log_cell() {
  static LiteQueryLogCell cell;
  return cell;
}

std::atomic<std::uint32_t>& engine_pipe_proto() {
  static std::atomic<std::uint32_t> proto{0};
  return proto;
}

std::atomic<bool>& service_dns_status_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace quarnel::state

#include "state/dns_proxy_status.h"

#include <utility>

#include "common/json_writer.h"
#include "common/typed_read.h"

namespace quarnel::state {

std::string_view filtering_suppressed_text(FilteringSuppressed reason) {
  return reason == FilteringSuppressed::vpn_owns_dns ? "vpn-owns-dns" : "user-declined";
}

namespace {

// The suppression as its text, null when filtering is not suppressed.
struct SuppressionText {
  using value_type = std::optional<FilteringSuppressed>;
  static void write(common::JsonWriter& out, const value_type& reason) {
    if (reason)
      out.string(filtering_suppressed_text(*reason));
    else
      out.null();
  }
};

// Written, never read.
const common::RecordSpec<DnsProxyStatus>& dns_proxy_status_spec() {
  using S = DnsProxyStatus;
  static const auto spec = common::RecordSpec<S>("DnsProxyStatus")
                               .field("active", &S::active)
                               .field("bind_port", &S::bind_port)
                               .field("bind_v6_ok", &S::bind_v6_ok)
                               .field("redirect_active", &S::redirect_active)
                               .field("redirect_interface_index", &S::redirect_interface_index)
                               .field("provider_transport", &S::provider_transport)
                               .field("provider_servers", &S::provider_servers)
                               .field("provider_profile_id", &S::provider_profile_id)
                               .field("last_error", &S::last_error)
                               .field<SuppressionText>("filtering_suppressed", &S::filtering_suppressed);
  return spec;
}

}  // namespace

std::string dns_proxy_status_json(const DnsProxyStatus& s) {
  common::JsonWriter out;
  dns_proxy_status_spec().write(out, s);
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

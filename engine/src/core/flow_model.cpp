#include "core/flow_model.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace quarnel::core {

std::string socket_addr_host_text(const SocketAddr& addr) {
  std::string ip = config::format_ip_address(addr.ip);
  if (!addr.ip.is_v4() && addr.scope_id != 0) fmt::format_to(std::back_inserter(ip), "%{}", addr.scope_id);
  return ip;
}

std::string socket_addr_text(const SocketAddr& addr) {
  const std::string host = socket_addr_host_text(addr);
  if (addr.ip.is_v4()) return fmt::format("{}:{}", host, addr.port);
  return fmt::format("[{}]:{}", host, addr.port);
}

namespace {

constexpr std::array<std::string_view, kMetaTextCount> kMetaTextNames = {
#define QUARNEL_X(name, kind) #name,
    QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X
};

constexpr std::size_t kEntryHeader = 5;  // id byte + 32-bit length

std::uint32_t read_len(const std::string& buf, std::size_t at) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(buf[at + 1 + i]);
  return v;
}

}  // namespace

std::string_view verdict_text(Verdict v) noexcept {
  switch (v) {
    case Verdict::Accept: return "Accept";
    case Verdict::Block: return "Block";
    case Verdict::Drop: return "Drop";
    case Verdict::RerouteDNS: return "RerouteDNS";
    case Verdict::RerouteTunnel: return "RerouteTunnel";
    case Verdict::RateLimited: return "RateLimited";
  }
  return "Accept";
}

std::string verdict_name(Verdict v) { return std::string(verdict_text(v)); }

std::optional<std::string_view> l7_protocol_text(std::optional<L7Protocol> p) noexcept {
  if (!p) return std::nullopt;
  return config::enum_name(*p);
}

std::string_view meta_text_name(MetaText id) noexcept {
  auto i = static_cast<std::size_t>(id);
  return i < kMetaTextNames.size() ? kMetaTextNames[i] : std::string_view{};
}

std::string_view flow_event_kind_text(FlowEventKind kind) noexcept {
  switch (kind) {
    case FlowEventKind::Created: return "created";
    case FlowEventKind::Updated: return "updated";
    case FlowEventKind::Closed: return "closed";
  }
  return "created";
}

std::size_t FlowMetaTexts::find(MetaText id) const noexcept {
  std::size_t at = 0;
  const auto want = static_cast<char>(id);
  while (at + kEntryHeader <= buf_.size()) {
    if (buf_[at] == want) return at;
    at += kEntryHeader + read_len(buf_, at);
  }
  return buf_.size();
}

std::optional<std::string_view> FlowMetaTexts::get(MetaText id) const noexcept {
  if (!has(id)) return std::nullopt;
  std::size_t at = find(id);
  if (at >= buf_.size()) return std::nullopt;
  return std::string_view(buf_).substr(at + kEntryHeader, read_len(buf_, at));
}

bool FlowMetaTexts::set(MetaText id, std::string_view value) {
  if (static_cast<std::size_t>(id) >= kMetaTextCount || value.size() > kMaxLen) return false;
  clear(id);
  const auto len = static_cast<std::uint32_t>(value.size());
  char header[kEntryHeader] = {static_cast<char>(id), static_cast<char>(len & 0xff),
                               static_cast<char>((len >> 8) & 0xff), static_cast<char>((len >> 16) & 0xff),
                               static_cast<char>((len >> 24) & 0xff)};
  // A packet's texts usually total a few hundred bytes (the 128-digit payload
  // preview among them): one allocation for them, not one per doubling.
  constexpr std::size_t kFirstCapacity = 256;
  const std::size_t need = buf_.size() + kEntryHeader + value.size();
  if (need > buf_.capacity()) buf_.reserve(std::max(need, std::max(kFirstCapacity, 2 * buf_.capacity())));
  buf_.append(header, kEntryHeader);
  buf_.append(value);
  mask_ |= std::uint64_t{1} << static_cast<unsigned>(id);
  return true;
}

void FlowMetaTexts::clear(MetaText id) {
  if (!has(id)) return;
  std::size_t at = find(id);
  if (at < buf_.size()) buf_.erase(at, kEntryHeader + read_len(buf_, at));
  mask_ &= ~(std::uint64_t{1} << static_cast<unsigned>(id));
}

std::string FlowMetaTexts::release_storage() noexcept {
  mask_ = 0;
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

void FlowMetaTexts::reuse_storage(std::string&& storage) noexcept {
  if (mask_ != 0 || storage.capacity() <= buf_.capacity()) return;
  storage.clear();
  buf_ = std::move(storage);
}

bool FlowMetaTexts::operator==(const FlowMetaTexts& other) const {
  if (mask_ != other.mask_) return false;
  if (buf_ == other.buf_) return true;
  // Same texts set in another order.
  for (std::size_t i = 0; i < kMetaTextCount; ++i) {
    auto id = static_cast<MetaText>(i);
    if (has(id) && get(id) != other.get(id)) return false;
  }
  return true;
}

std::uint8_t FlowMetadata::l7_protocol_byte() const noexcept {
  return l7_protocol ? static_cast<std::uint8_t>(*l7_protocol) : kL7Unclassified;
}

FlowMetadata clone_flow_metadata(const FlowMetadata& meta) { return meta; }

}  // namespace quarnel::core

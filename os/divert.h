// The packet-divert facility: a driver that takes matching packets out of the
// network stack and hands them to the program, which sends on (reinjects) the
// ones it accepts.
//
// The engine reaches it the way it reaches the Windows driver's user-mode
// library: a shared library found at a path, checked, loaded and its five
// entry points resolved by name (engine/src/interception/windivert_loader).
// This header fixes what both sides of that boundary agree on: the calls'
// signatures, the 80-byte address record with its flags, the open flags and
// the error codes. Errors are reported like the Windows last-error value:
// a failing call leaves its code in `errno` of the calling thread, to be read
// with `divert_last_error()` straight after the call.
//
// Linux has no such driver. The library we ship, built from
// os/divert_standin, forwards every call to the simulated device of
// os/divert_sim.h inside the same process; without that device in the
// process, opening fails with code 2 as if the driver file were missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarnel::os {

// The file the divert library is shipped as next to the program (the Windows
// build's WinDivert.dll).
inline constexpr std::string_view kDivertLibraryFileName = "libWinDivert.so";

// Error codes, numbered as the Windows codes the callers' messages name.
inline constexpr std::uint32_t kDivertErrFileNotFound = 2;
inline constexpr std::uint32_t kDivertErrAccessDenied = 5;
inline constexpr std::uint32_t kDivertErrInvalidHandle = 6;
inline constexpr std::uint32_t kDivertErrNotSupported = 50;
inline constexpr std::uint32_t kDivertErrInvalidParameter = 87;
inline constexpr std::uint32_t kDivertErrInsufficientBuffer = 122;
inline constexpr std::uint32_t kDivertErrNoData = 232;
inline constexpr std::uint32_t kDivertErrInvalidImageHash = 577;
inline constexpr std::uint32_t kDivertErrOperationAborted = 995;
inline constexpr std::uint32_t kDivertErrServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kDivertErrDriverBlocked = 1275;

// Open flags and the one layer the engine uses.
inline constexpr std::uint64_t kDivertFlagSniff = 1;
inline constexpr std::uint64_t kDivertFlagDrop = 2;
inline constexpr std::uint64_t kDivertFlagRecvOnly = 4;
inline constexpr std::uint64_t kDivertFlagSendOnly = 8;
inline constexpr int kDivertLayerNetwork = 0;

// The largest packet one receive can return.
inline constexpr std::size_t kDivertMaxPacket = 65'536;

// The address record that travels with every packet. The first eight bytes
// are a timestamp, the next four hold layer, event and the flag bits, the
// last 64 the layer's data (for the network layer the interface and
// sub-interface indexes). Only the flags are read by the engine; the record
// is otherwise passed back unchanged.
struct DivertAddress {
  std::int64_t timestamp = 0;
  std::uint32_t bits = 0;  // layer (bits 0-7), event (8-15), flags (16-23)
  std::uint32_t reserved = 0;
  std::uint32_t if_idx = 0;
  std::uint32_t sub_if_idx = 0;
  std::uint8_t data[56] = {};

  static constexpr std::uint32_t kSniffed = 1u << 16;
  static constexpr std::uint32_t kOutbound = 1u << 17;
  static constexpr std::uint32_t kLoopback = 1u << 18;
  static constexpr std::uint32_t kImpostor = 1u << 19;
  static constexpr std::uint32_t kIpv6 = 1u << 20;
  static constexpr std::uint32_t kIpChecksum = 1u << 21;
  static constexpr std::uint32_t kTcpChecksum = 1u << 22;
  static constexpr std::uint32_t kUdpChecksum = 1u << 23;

  bool has(std::uint32_t flag) const noexcept { return (bits & flag) != 0; }
  void set(std::uint32_t flag, bool on) noexcept { bits = on ? (bits | flag) : (bits & ~flag); }
  bool outbound() const noexcept { return has(kOutbound); }
  bool loopback() const noexcept { return has(kLoopback); }
  bool impostor() const noexcept { return has(kImpostor); }
};
static_assert(sizeof(DivertAddress) == 80, "the address record is 80 bytes");

// The entry points, as the library exports them (C linkage). Booleans
// are ints, non-zero for success.
extern "C" {
using DivertOpenFn = void* (*)(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
using DivertRecvFn = int (*)(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                             DivertAddress* address);
using DivertSendFn = int (*)(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                             const DivertAddress* address);
using DivertCloseFn = int (*)(void* handle);
// Packets one batch receive or send carries at most.
inline constexpr std::size_t kDivertBatchMax = 255;
// The batch receive (WinDivertRecvEx): waits for at least one packet, then
// fills `packet` with as many whole packets, back to back, as it holds and
// `address` with one record per packet, at most `*addr_len` bytes of records;
// `*recv_len` returns the bytes of packets and `*addr_len` the bytes of
// records filled. Flags 0, no overlapped operation. In a batch of more than
// one, each packet but the last is as long as its IP header says
// (`divert_packet_length`).
using DivertRecvExFn = int (*)(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                               std::uint64_t flags, DivertAddress* address, std::uint32_t* addr_len,
                               void* overlapped);
// The batch send (WinDivertSendEx): sends the packets that lie back to back
// in `packet` (`packet_len` bytes), one per address record of `address`
// (`addr_len` bytes of records), in order; each but the last is as long as
// its IP header says (`divert_packet_length`), the last takes what is left.
// Flags 0, no overlapped operation. `*send_len` returns the bytes of the
// packets sent, also when the call fails part-way: the packets before the
// one that failed have left, that one and those after it have not.
using DivertSendExFn = int (*)(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                               std::uint64_t flags, const DivertAddress* address, std::uint32_t addr_len,
                               void* overlapped);
using DivertCalcChecksumsFn = int (*)(void* packet, std::uint32_t packet_len, DivertAddress* address,
                                      std::uint64_t flags);
}

// The value a failed open may return besides null.
inline void* divert_invalid_handle() noexcept { return reinterpret_cast<void*>(~std::uintptr_t{0}); }

// The code the last failing divert call of this thread left behind.
std::uint32_t divert_last_error() noexcept;
void set_divert_last_error(std::uint32_t code) noexcept;

// The length an IP packet's own header gives it (IPv4: total length, IPv6:
// 40 + payload length), or 0 when `bytes` do not begin with a readable IPv4
// or IPv6 header.
std::size_t divert_packet_length(std::span<const std::uint8_t> bytes) noexcept;

// Fills the IPv4 header checksum and the TCP, UDP, ICMP or ICMPv6 checksum
// of a raw IP packet (IPv4 or IPv6 without extension headers beyond the
// fixed header chain the packet carries). False when the packet is too short
// or of another version. Zero-copy; reads only within `packet`.
bool divert_calc_checksums(std::span<std::uint8_t> packet) noexcept;

// Whether every checksum `divert_calc_checksums` would fill is already right.
bool divert_checksums_valid(std::span<const std::uint8_t> packet) noexcept;

}  // namespace quarnel::os

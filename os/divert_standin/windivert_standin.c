/* The divert library we ship in place of the Windows driver's user-mode
 * library. The engine loads it by path, checks its digest and resolves its
 * entry points by name, exactly as it would the real one; every call is
 * forwarded to the simulated device of the process that loaded it (os/
 * divert_sim), found by name in that process. Without such a device in the
 * process, opening fails with code 2, as when the driver file is missing.
 *
 * Built four ways: whole; without the checksum helper
 * (QUARNEL_DIVERT_NO_CHECKSUM); without the send entry point
 * (QUARNEL_DIVERT_NO_SEND), so the loader's refusal paths run against real
 * files; and without the batch send (QUARNEL_DIVERT_NO_SEND_EX), which the
 * engine must do without. Nothing runs when the library is loaded: the device is looked up
 * at the first call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>

/* Must match QuarnelDivertDeviceV1 in os/divert_sim.h. The address record is
 * passed through untouched, so it stays opaque here. */
struct divert_device_v1 {
  uint32_t version;
  void* (*open)(const char* filter, int layer, int16_t priority, uint64_t flags);
  int (*recv)(void* handle, void* packet, uint32_t packet_len, uint32_t* recv_len, void* address);
  int (*send)(void* handle, const void* packet, uint32_t packet_len, uint32_t* send_len, const void* address);
  int (*close)(void* handle);
  int (*calc_checksums)(void* packet, uint32_t packet_len, void* address, uint64_t flags);
  /* From version 2. */
  int (*recv_ex)(void* handle, void* packet, uint32_t packet_len, uint32_t* recv_len, uint64_t flags, void* address,
                 uint32_t* addr_len, void* overlapped);
  /* From version 3. */
  int (*send_ex)(void* handle, const void* packet, uint32_t packet_len, uint32_t* send_len, uint64_t flags,
                 const void* address, uint32_t addr_len, void* overlapped);
};

#define EXPORT __attribute__((visibility("default")))

static const struct divert_device_v1* device(void) {
  static const struct divert_device_v1* cached;
  const struct divert_device_v1* d = __atomic_load_n(&cached, __ATOMIC_ACQUIRE);
  if (d) return d;
  const struct divert_device_v1* (*table)(void) = 0;
  *(void**)(&table) = dlsym(RTLD_DEFAULT, "quarnel_divert_device_v1");
  if (!table) return 0;
  d = table();
  if (!d || d->version < 1) return 0;
  __atomic_store_n(&cached, d, __ATOMIC_RELEASE);
  return d;
}

EXPORT void* WinDivertOpen(const char* filter, int layer, int16_t priority, uint64_t flags) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 2; /* no driver */
    return 0;
  }
  return d->open(filter, layer, priority, flags);
}

EXPORT int WinDivertRecv(void* handle, void* packet, uint32_t packet_len, uint32_t* recv_len, void* address) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 6; /* no handle can exist */
    return 0;
  }
  return d->recv(handle, packet, packet_len, recv_len, address);
}

EXPORT int WinDivertRecvEx(void* handle, void* packet, uint32_t packet_len, uint32_t* recv_len, uint64_t flags,
                           void* address, uint32_t* addr_len, void* overlapped) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 6;
    return 0;
  }
  if (d->version < 2) {
    errno = 50; /* not supported by this device */
    return 0;
  }
  return d->recv_ex(handle, packet, packet_len, recv_len, flags, address, addr_len, overlapped);
}

#ifndef QUARNEL_DIVERT_NO_SEND
EXPORT int WinDivertSend(void* handle, const void* packet, uint32_t packet_len, uint32_t* send_len,
                         const void* address) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 6;
    return 0;
  }
  return d->send(handle, packet, packet_len, send_len, address);
}
#endif

#ifndef QUARNEL_DIVERT_NO_SEND_EX
EXPORT int WinDivertSendEx(void* handle, const void* packet, uint32_t packet_len, uint32_t* send_len, uint64_t flags,
                           const void* address, uint32_t addr_len, void* overlapped) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 6;
    return 0;
  }
  if (d->version < 3) {
    errno = 50; /* not supported by this device */
    return 0;
  }
  return d->send_ex(handle, packet, packet_len, send_len, flags, address, addr_len, overlapped);
}
#endif

EXPORT int WinDivertClose(void* handle) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 6;
    return 0;
  }
  return d->close(handle);
}

#ifndef QUARNEL_DIVERT_NO_CHECKSUM
EXPORT int WinDivertHelperCalcChecksums(void* packet, uint32_t packet_len, void* address, uint64_t flags) {
  const struct divert_device_v1* d = device();
  if (!d) {
    errno = 87;
    return 0;
  }
  return d->calc_checksums(packet, packet_len, address, flags);
}
#endif

/* zephran-core: the DNS-client event library.
 *
 * A small shared library with seven C exports. It runs one real-time ETW
 * session named "ZephranDNSEventListener", enables the
 * Microsoft-Windows-DNS-Client provider on it, consumes its events on the
 * caller's thread and hands query name, process id and query results of
 * each event that carries both texts to the caller's callback. It keeps no
 * global state and writes no log: everything lives in the state object the
 * caller holds, and every export reports through its return value.
 *
 * Callers bind it at run time (dlopen and dlsym by export name), so this
 * header only gives the types; nothing links against the library.
 */
#ifndef ZEPHRAN_CORE_H
#define ZEPHRAN_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t zp_char16;
#else
typedef uint16_t zp_char16;
#endif

/* Both texts are zero-terminated UTF-16, owned by the library and freed as
 * soon as the callback returns: copy what you keep. */
typedef void (*EtwDnsEventCallback)(const zp_char16* query_name, uint32_t process_id,
                                    const zp_char16* query_results);

/* Return codes besides 0 (success) and the operating system's own status. */
#define ZP_E_OUT_OF_MEMORY 0xE0010001u   /* ZP_ETWStopOldSession: properties block */
#define ZP_E_OPEN_TRACE 0xE0010002u      /* ZP_ETWStartTrace: consumer could not be opened */
#define ZP_E_NULL_STATE 0xE0010003u      /* every export that takes a state */

#if defined(__GNUC__)
#define ZP_API __attribute__((visibility("default")))
#else
#define ZP_API
#endif

typedef void* (*ZP_ETWCreateState_fn)(EtwDnsEventCallback callback);
typedef uint32_t (*ZP_ETWStateCall_fn)(void* state);
typedef uint32_t (*ZP_ETWStopOldSession_fn)(void);

ZP_API void* ZP_ETWCreateState(EtwDnsEventCallback callback);
ZP_API uint32_t ZP_ETWInitializeSession(void* state);
ZP_API uint32_t ZP_ETWStartTrace(void* state);
ZP_API uint32_t ZP_ETWFlushTrace(void* state);
ZP_API uint32_t ZP_ETWStopTrace(void* state);
ZP_API uint32_t ZP_ETWDestroySession(void* state);
ZP_API uint32_t ZP_ETWStopOldSession(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEPHRAN_CORE_H */

/* Defective builds of the ETW helper library for the loader's refusals:
 * without BROKEN_HELPER_NULL_STATE it exports none of the helper's entry
 * points; with it, ZP_ETWCreateState exists but never creates a state. */
#include <stdint.h>

#ifdef BROKEN_HELPER_NULL_STATE
__attribute__((visibility("default"))) void* ZP_ETWCreateState(void* callback) {
  (void)callback;
  return 0;
}
#else
__attribute__((visibility("default"))) int quarnel_not_an_etw_helper(void) { return 0; }
#endif

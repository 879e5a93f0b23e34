// Compiled as test code is, and breaks one UBSan check on purpose: ctest's
// check_test_code_ub_stops runs it and passes only if the program stops and
// names this file's line in read_int, so a build whose test code stopped
// catching such faults, or caught them without saying where, fails.
#include <cstdio>

namespace {

[[gnu::noinline]] int read_int(const unsigned char* bytes) {
  return *reinterpret_cast<const int*>(bytes);  // misaligned when bytes is odd
}

}  // namespace

int main(int argc, char**) {
  alignas(int) unsigned char bytes[2 * sizeof(int)]{};
  // argc is 1 when ctest runs it: one byte past an int's alignment.
  std::printf("%d\n", read_int(bytes + argc));
  return 0;
}

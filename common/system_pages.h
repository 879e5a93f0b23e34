// SystemPagesAllocator: large blocks straight from the system's pages, and
// back to the system the moment they are freed.
//
// The heap keeps freed memory for reuse, and after a large block has been
// freed it raises its own threshold for asking the system, so the next
// blocks of that size come from the heap and are never given back. A
// structure that is built big, replaced whole and dropped (a block list of a
// million names) would then leave the old copy resident after every
// replacement. Blocks below `kSystemPagesMinBytes` still come from the heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace quarnel::common {

inline constexpr std::size_t kSystemPagesMinBytes = 256 * 1024;

template <typename T>
struct SystemPagesAllocator {
  using value_type = T;

  SystemPagesAllocator() noexcept = default;
  template <typename U>
  SystemPagesAllocator(const SystemPagesAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kSystemPagesMinBytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kSystemPagesMinBytes) ::operator delete(p);
    else ::munmap(p, bytes);
  }

  template <typename U>
  bool operator==(const SystemPagesAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using SystemPagesVector = std::vector<T, SystemPagesAllocator<T>>;

}  // namespace quarnel::common

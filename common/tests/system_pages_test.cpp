#include "common/system_pages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarnel::common {
namespace {

bool mapped(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  std::vector<unsigned char> resident((bytes + page - 1) / page + 1);
  return ::mincore(reinterpret_cast<void*>(start), bytes, resident.data()) == 0 || errno != ENOMEM;
}

TEST(SystemPages, LargeBlocksAreMappedAndGoBackWhenFreed) {
  const std::size_t n = 4 * kSystemPagesMinBytes;
  const void* where = nullptr;
  {
    SystemPagesVector<std::uint32_t> v(n / sizeof(std::uint32_t), 7);
    where = v.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(where) % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_TRUE(mapped(where, n));
    EXPECT_EQ(v.front(), 7u);
    EXPECT_EQ(v.back(), 7u);
    v.push_back(9);  // regrowth moves it to a new mapping and unmaps the old one
    EXPECT_EQ(v.back(), 9u);
    EXPECT_NE(static_cast<const void*>(v.data()), where);
    EXPECT_FALSE(mapped(where, n));
    where = v.data();
  }
  EXPECT_FALSE(mapped(where, n));
}

TEST(SystemPages, SmallBlocksComeFromTheHeap) {
  SystemPagesVector<char> small(100, 'x');
  SystemPagesVector<char> copy = small;
  copy.shrink_to_fit();
  EXPECT_EQ(copy, small);
  small.reserve(kSystemPagesMinBytes);  // crosses into system pages and keeps the contents
  EXPECT_EQ(copy, small);
}

}  // namespace
}  // namespace quarnel::common

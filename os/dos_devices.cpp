#include "os/dos_devices.h"

#include "common/poison_lock.h"

namespace quarnel::os {
namespace {

using TestTable = common::PoisonMutex<std::optional<std::map<char, std::string>>>;

TestTable& test_table() {
  static TestTable t;
  return t;
}

}  // namespace

std::optional<std::string> query_dos_device(char letter) {
  auto table = test_table().lock();
  if (!*table) return std::nullopt;
  auto it = (*table)->find(letter);
  if (it == (*table)->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void set_dos_devices_for_testing(std::optional<std::map<char, std::string>> table) {
  *test_table().lock() = std::move(table);
}

}  // namespace quarnel::os

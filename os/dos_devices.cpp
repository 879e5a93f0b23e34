#include "os/dos_devices.h"

#include <mutex>

namespace quarnel::os {
namespace {

struct TestTable {
  std::mutex mu;
  std::optional<std::map<char, std::string>> table;
};

TestTable& test_table() {
  static TestTable t;
  return t;
}

}  // namespace

std::optional<std::string> query_dos_device(char letter) {
  auto& t = test_table();
  std::lock_guard lock(t.mu);
  if (!t.table) return std::nullopt;
  auto it = t.table->find(letter);
  if (it == t.table->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void set_dos_devices_for_testing(std::optional<std::map<char, std::string>> table) {
  auto& t = test_table();
  std::lock_guard lock(t.mu);
  t.table = std::move(table);
}

}  // namespace quarnel::os

// Reading values from the registry of the system this firewall was designed
// for.
//
// Only single typed values are read (a DWORD under a key of a hive): the
// callers ask yes-or-no questions of the system's configuration, such as
// whether memory integrity is switched on. A read asks for one type and
// fails when the value holds another, as a type-restricted read does there.
//
// Linux keeps no such registry: the system's instance answers every read
// with an error, which callers report as "cannot be read". Tests hand their
// callers a MapRegistry with the values they need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/result.h"

namespace quarnel::os {

enum class RegistryHive { local_machine, current_user };

class Registry {
 public:
  virtual ~Registry() = default;
  // The DWORD value `name` under `subkey` (backslash-separated); an error
  // when the key or value is missing or the value is of another type.
  virtual common::Result<std::uint32_t> read_dword(RegistryHive hive, std::string_view subkey,
                                                   std::string_view name) = 0;
};

// A registry held in memory: DWORD and string values by hive, key and name.
// Key and value names compare without regard to ASCII case, as there.
class MapRegistry final : public Registry {
 public:
  using Value = std::variant<std::uint32_t, std::string>;  // REG_DWORD, REG_SZ
  void set(RegistryHive hive, std::string_view subkey, std::string_view name, Value value);
  void erase(RegistryHive hive, std::string_view subkey, std::string_view name);
  common::Result<std::uint32_t> read_dword(RegistryHive hive, std::string_view subkey, std::string_view name) override;

 private:
  using Key = std::tuple<RegistryHive, std::string, std::string>;
  std::mutex mu_;
  std::map<Key, Value> values_;
};

// The process's registry: on Linux every read fails.
std::shared_ptr<Registry> system_registry();

}  // namespace quarnel::os

#include "state/device_identity.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"

namespace quarnel::state {
namespace {

using namespace std::string_literals;

// sha256 of the prefix and the machine id, computed independently.
constexpr std::string_view kUnknownId = "2ee832fac0647b9c67a0cf8b6b46daa5319e380246ca9a3b730db60b60d8423d";
constexpr std::string_view kLinuxId = "a80307575f3c0cf5c4db22f0ab96ff9bbd5e9a16e5e5857dfd6c894320ffb0e3";
constexpr std::string_view kGuidId = "869c4bf4291eec1e6efb88abb8e02c5a2642a08d531b52b6ee7da844372b0d71";
constexpr std::string_view kDeskId = "d4ef301e16dc7caf5171b524fae7365149010299d90b01766a45cb82edad1ace";

TEST(DeviceId, DigestOfThePrefixAndTheMachineId) {
  EXPECT_EQ(device_id_for("unknown"), kUnknownId);
  EXPECT_EQ(device_id_for("4c4c4544-0042-3510-8052-b4c04f4e3532"), kGuidId);  // 46 bytes hashed
  EXPECT_EQ(compute_device_id().size(), 64u);
  EXPECT_EQ(compute_device_id(), compute_device_id());
  EXPECT_EQ(compute_device_id(), device_id_for(machine_id()));
}

TEST(MachineId, StoredTextTrimmedThenComputerNameThenUnknown) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> name;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef\n", "DESK-7", "0123456789abcdef0123456789abcdef"},
      {" \t0123456789abcdef0123456789abcdef \r\n", std::nullopt, "0123456789abcdef0123456789abcdef"},
      {"\0\0abc\0"s, std::nullopt, "abc"},
      {" \0abc\0 "s, std::nullopt, "abc"},       // blanks first, then NULs
      {"\0 abc \0"s, std::nullopt, " abc "},     // NULs outside the blanks keep them in
      {" \n"s, "DESK-7", "DESK-7"},              // nothing left: the computer name
      {"\0\0"s, std::nullopt, "unknown"},
      {std::nullopt, "DESK-7", "DESK-7"},
      {std::nullopt, " DESK-7 ", " DESK-7 "},    // the name is taken verbatim
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_machine_id(c.stored, c.name), c.id) << c.id;
}

TEST(MachineId, ReadFromTheFileOrTheEnvironment) {
  common::testing::ScratchDir dir;
  common::testing::ScopedEnv env;
  const auto file = dir / "machine-id";
  std::ofstream(file) << " 0123456789abcdef0123456789abcdef\n";
  env.set("COMPUTERNAME", "DESK-7");
  EXPECT_EQ(device_id_for(read_machine_id(file)), kLinuxId);
  EXPECT_EQ(device_id_for(read_machine_id(dir / "missing")), kDeskId);
  env.set("COMPUTERNAME", std::nullopt);
  EXPECT_EQ(device_id_for(read_machine_id(dir / "missing")), kUnknownId);
  // Not a regular file, or far beyond an identity's size: not an identity.
  EXPECT_EQ(read_machine_id(dir.path()), "unknown");
  std::ofstream(file) << std::string(5000, 'a');
  EXPECT_EQ(read_machine_id(file), "unknown");
}

}  // namespace
}  // namespace quarnel::state

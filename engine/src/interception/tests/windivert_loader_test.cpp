#include "interception/windivert_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/file_read.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "interception/tests/divert_test_support.h"
#include "interception/windivert_settings.h"

namespace quarnel::interception {
namespace {

namespace fs = std::filesystem;
using testing::DivertFixture;
using testing::standin;

void place_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string error_text(const common::Result<std::shared_ptr<const WinDivertLibrary>>& r) {
  return r ? std::string("<loaded>") : r.error().full_text();
}

using WinDivertLoader = DivertFixture;

TEST_F(WinDivertLoader, LocatesOverrideThenProgramDirThenSystem32) {
  common::testing::ScratchDir dir;
  const fs::path prog = dir.path() / "prog";
  const fs::path root = dir.path() / "Windows";
  fs::create_directories(prog);
  common::testing::ScopedEnv env;
  env.set("QUARNEL_PROGRAM_DIR", prog.string());
  env.set("SystemRoot", root.string());

  // Neither default place holds the library.
  EXPECT_EQ(locate_windivert_dll(""), fs::path());
  // An override is returned as it is, relative or not, existing or not.
  EXPECT_EQ(locate_windivert_dll("WinDivert.dll"), fs::path("WinDivert.dll"));
  EXPECT_EQ(locate_windivert_dll("/nowhere/x.so"), fs::path("/nowhere/x.so"));

  place_copy(standin(), root / "System32" / "libWinDivert.so");
  EXPECT_EQ(locate_windivert_dll(""), root / "System32" / "libWinDivert.so");
  place_copy(standin(), prog / "libWinDivert.so");
  EXPECT_EQ(locate_windivert_dll(""), prog / "libWinDivert.so");
  EXPECT_EQ(locate_windivert_dll("/other.so"), fs::path("/other.so"));
}

TEST_F(WinDivertLoader, RefusesPathsThatAreNotAbsolute) {
  for (const char* path : {"", "WinDivert.dll", "./libWinDivert.so", "lib/libWinDivert.so"}) {
    EXPECT_EQ(error_text(load_windivert_dll(path)),
              "refusing to load WinDivert from non-absolute path '" + std::string(path) +
                  "' — absolute trusted-root path required (search-order-hijack guard)");
  }
  EXPECT_EQ(error_text(load_windivert_dll("/nonexistent/libWinDivert.so")),
            "Cannot read WinDivert DLL '/nonexistent/libWinDivert.so': No such file or directory");
}

TEST_F(WinDivertLoader, ChecksTheDigestAgainstTheAllowList) {
  clear_trusted_windivert_digests_for_testing();
  const std::string digest = sha256_file_hex(standin()).value();
  ASSERT_EQ(digest.size(), 64u);
  const std::string expected_refusal =
      "WinDivert.dll at '" + standin().string() + "' (sha256 " + digest +
      ") is not on the verified-official allowlist — refusing to load an unverified kernel-driver loader (tampered "
      "or unsupported version). To run your own WinDivert build (LGPL right), an administrator can create the "
      "marker %ProgramData%\\Quarnel\\allow-unofficial-windivert and restart the service.";
  EXPECT_EQ(error_text(load_windivert_dll(standin())), expected_refusal);

  // Upper-case entries match: the comparison ignores case.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  trust_windivert_digest_for_testing(upper);
  auto lib = load_windivert_dll(standin());
  ASSERT_TRUE(lib) << lib.error().full_text();
  EXPECT_NE((*lib)->open, nullptr);
  EXPECT_NE((*lib)->recv, nullptr);
  EXPECT_NE((*lib)->send, nullptr);
  EXPECT_NE((*lib)->close, nullptr);
  EXPECT_NE((*lib)->calc_checksums, nullptr);
  EXPECT_NE((*lib)->recv_ex, nullptr);  // optional, like the checksum helper
  EXPECT_NE((*lib)->send_ex, nullptr);  // optional too

  // A byte-identical copy loads anywhere; one changed byte is refused with
  // the new digest quoted.
  common::testing::ScratchDir dir;
  const fs::path copy = dir.path() / "copy.so";
  place_copy(standin(), copy);
  EXPECT_TRUE(load_windivert_dll(copy).has_value());
  auto bytes = common::read_file_bytes(copy, kWinDivertDllMaxBytes).value();
  bytes[bytes.size() - 1] ^= 0x01;
  const fs::path changed = dir.path() / "changed.so";
  std::ofstream(changed, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  const std::string new_digest = sha256_file_hex(changed).value();
  ASSERT_NE(new_digest, digest);
  EXPECT_NE(error_text(load_windivert_dll(changed)).find("(sha256 " + new_digest + ") is not on the"),
            std::string::npos);

  // The built-in list has the two release entries, and they are not what our build hashes to.
  EXPECT_EQ(kOfficialWinDivertSha256.size(), 2u);
  clear_trusted_windivert_digests_for_testing();
  EXPECT_FALSE(windivert_digest_allowed(digest));
}

TEST_F(WinDivertLoader, LoadsTheFileItHashedEvenWhenTheNameIsSwapped) {
  // Only the full build is trusted; the one without the checksum helper is
  // renamed over the path between the digest check and the load.
  clear_trusted_windivert_digests_for_testing();
  testing::trust_standin();
  common::testing::ScratchDir dir;
  const fs::path path = dir.path() / "libWinDivert.so";
  const fs::path other = dir.path() / "other.so";
  place_copy(standin(), path);
  int swaps = 0;
  set_windivert_after_digest_hook_for_testing([&] {
    place_copy(standin("libWinDivert-nochecksum.so"), other);
    fs::rename(other, path);
    ++swaps;
  });
  auto lib = load_windivert_dll(path);
  set_windivert_after_digest_hook_for_testing({});
  ASSERT_EQ(swaps, 1);
  ASSERT_TRUE(lib) << lib.error().full_text();
  EXPECT_NE((*lib)->calc_checksums, nullptr);  // the trusted build, not the one now at the path
  // The build now at the path is checked on its own next time, and refused.
  EXPECT_NE(error_text(load_windivert_dll(path)).find("is not on the verified-official allowlist"),
            std::string::npos);
}

TEST_F(WinDivertLoader, RefusesALinkAtThePath) {
  common::testing::ScratchDir dir;
  const fs::path link = dir.path() / "libWinDivert.so";
  fs::create_symlink(standin(), link);
  EXPECT_EQ(error_text(load_windivert_dll(link)),
            "Cannot read WinDivert DLL '" + link.string() + "': Too many levels of symbolic links");
}

TEST_F(WinDivertLoader, RequiredSymbolsAndOptionalChecksumHelper) {
  auto no_checksum = load_windivert_dll(standin("libWinDivert-nochecksum.so"));
  ASSERT_TRUE(no_checksum) << no_checksum.error().full_text();
  EXPECT_EQ((*no_checksum)->calc_checksums, nullptr);
  EXPECT_NE((*no_checksum)->send, nullptr);

  // A library without the batch send loads; the engine sends one at a time.
  auto no_batch_send = load_windivert_dll(standin("libWinDivert-nosendex.so"));
  ASSERT_TRUE(no_batch_send) << no_batch_send.error().full_text();
  EXPECT_EQ((*no_batch_send)->send_ex, nullptr);
  EXPECT_NE((*no_batch_send)->send, nullptr);
  EXPECT_NE((*no_batch_send)->recv_ex, nullptr);

  auto no_send = load_windivert_dll(standin("libWinDivert-nosend.so"));
  ASSERT_FALSE(no_send);
  EXPECT_EQ(no_send.error().short_text(), "WinDivertSend symbol not found");
  ASSERT_TRUE(no_send.error().cause);
  EXPECT_NE(no_send.error().cause->message.find("WinDivertSend"), std::string::npos);
}

TEST(WinDivertFilter, NulByteRefused) {
  EXPECT_EQ(windivert_filter_cstring("tcp or udp").value(), "tcp or udp");
  auto bad = windivert_filter_cstring(std::string_view("tcp\0udp", 7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_text(), "WinDivert filter string contains null byte");
  EXPECT_EQ(bad.error().full_text(),
            "WinDivert filter string contains null byte: nul byte found in provided data at position: 3");
}

TEST_F(WinDivertLoader, AvailabilityLooksOnlyAtDefaultPlacesAndChecksTheDigestFirst) {
  common::testing::ScratchDir dir;
  const fs::path prog = dir.path() / "prog";
  fs::create_directories(prog);
  common::testing::ScopedEnv env;
  env.set("QUARNEL_PROGRAM_DIR", prog.string());
  env.set("SystemRoot", std::nullopt);

  // Nothing at the default places: false, whatever an override would say.
  EXPECT_FALSE(windivert_available(true));

  // A file there that is not on the allow-list is never loaded.
  place_copy(standin(), prog / "libWinDivert.so");
  clear_trusted_windivert_digests_for_testing();
  EXPECT_FALSE(windivert_available(true));
  testing::trust_standin();
  EXPECT_TRUE(windivert_available(true));

  // A trusted digest of a file that cannot be loaded.
  std::ofstream(prog / "libWinDivert.so", std::ios::trunc) << "not a library";
  trust_windivert_digest_for_testing(sha256_file_hex(prog / "libWinDivert.so").value());
  EXPECT_FALSE(windivert_available(true));
  place_copy(standin(), prog / "libWinDivert.so");
  EXPECT_TRUE(windivert_available(true));

  EXPECT_FALSE(windivert_available(false));  // the operator's switch is off
}

TEST(WinDivertSettingsBuild, SniffAlwaysRunsAtPriorityMinusOne) {
  const auto e = make_windivert_enforce_config("/x/lib.so", "tcp", 1000, false, true);
  EXPECT_EQ(e.dll_path, fs::path("/x/lib.so"));
  EXPECT_EQ(e.filter, "tcp");
  EXPECT_EQ(e.priority, 1000);
  EXPECT_FALSE(e.fail_closed);
  EXPECT_TRUE(e.terminate_on_block);
  const auto s = make_windivert_sniff_config("/x/lib.so", "udp");
  EXPECT_EQ(s.dll_path, fs::path("/x/lib.so"));
  EXPECT_EQ(s.filter, "udp");
  EXPECT_EQ(s.priority, -1);
}

}  // namespace
}  // namespace quarnel::interception

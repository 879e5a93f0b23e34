// The main of every test executable (kept out of common/, whose sources all
// go into the common library): GoogleTest's, run inside a scratch
// folder of the program's own.
//
// The product's paths fall back to the system's folders when their
// variables are unset (ProgramData → /var/lib/quarnel, the pipe folder →
// /run/quarnel, the XDG homes → the user's own). A test that forgot to point
// one of them at its scratch folder wrote into the system's data folder when
// run as root, and the next real start loaded that test's rules and signing
// key as the user's. So before any test runs, every such variable is pointed
// at a fresh folder under the temporary directory, removed at exit; a test
// that sets its own keeps doing so, and one that unsets a variable on
// purpose to see the system default must not write there.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// The variables whose absence sends a path to a system or per-user folder.
constexpr const char* kScratchVariables[] = {
    "ProgramData",     "LOCALAPPDATA",  "APPDATA",       "QUARNEL_PIPE_DIR", "XDG_STATE_HOME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
};

class ScratchEnvironment final : public ::testing::Environment {
 public:
  explicit ScratchEnvironment(std::filesystem::path root) : root_(std::move(root)) {}
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarnel-test-env-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("test main: mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;
  for (const char* name : kScratchVariables) {
    const std::filesystem::path dir = root / name;
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec) {
      std::fprintf(stderr, "test main: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    ::setenv(name, dir.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ScratchEnvironment(root));
  return RUN_ALL_TESTS();
}

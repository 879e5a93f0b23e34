#include "shell/updater.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/testing/eventually.h"
#include "common/base64.h"
#include "common/bytes.h"
#include "common/testing/https_test_server.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "commands/dispatcher.h"
#include "os/process.h"
#include "shell/app_context.h"
#include "shell/app_host.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "shell/minisign.h"
#include "shell/update_package.h"
#include "shell/updater_page.h"

namespace quarnel::shell::updater_test {
namespace {

namespace fs = std::filesystem;
using common::testing::HttpsTestServer;
using common::testing::read_text_file;
using common::testing::write_text_file;
using Reply = HttpsTestServer::Reply;

// ---- helpers ----------------------------------------------------------------

void run(const std::vector<std::string>& argv) {
  os::PosixProcessRunner runner;
  os::RunOptions options;
  options.stdin_data = "";
  auto r = runner.run(argv, options);
  ASSERT_TRUE(r.has_value()) << argv[0] << ": " << r.error().full_text();
  ASSERT_EQ(r->exit_code, 0) << fmt::format("{}", fmt::join(argv, " ")) << "\n" << r->out << r->err;
}

struct KeyPair {
  fs::path public_file, secret_file;
  // The configured form: Base64 of the public key file.
  std::string configured() const { return common::base64_encode(common::as_bytes(read_text_file(public_file))); }
};

KeyPair make_keys(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  run({"minisign", "-G", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  return k;
}

// The signature file's text for `file`, made by minisign.
std::string sign(const KeyPair& key, const fs::path& file, bool legacy, const std::string& trusted = "quarnel-desk 1.0.4") {
  const fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run(argv);
  return read_text_file(sig);
}

using Snapshot = std::map<std::string, std::pair<std::string, fs::perms>>;

// Every entry of a directory: its bytes (or link target) and mode.
Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto st = e.symlink_status();
    const std::string content = fs::is_symlink(st) ? "link:" + fs::read_symlink(e.path()).string()
                                : fs::is_regular_file(st) ? read_text_file(e.path())
                                                          : "other";
    out[e.path().filename().string()] = {content, st.permissions()};
  }
  return out;
}

// A program directory with the shipped files of the running version.
void fill_program_dir(const fs::path& dir) {
  fs::create_directories(dir);
  for (auto name : kShippedFiles) {
    write_text_file(dir / name, fmt::format("old {}\n", name));
    fs::permissions(dir / name, fs::perms(0755));
  }
}

std::string new_content(std::string_view name) { return fmt::format("new {} 1.0.4\n", name); }

// Drops the permission checks a root caller skips, for this thread only
// (capabilities are per thread), so a read-only directory is read-only.
bool drop_file_overrides_in_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Keys, a package source folder, a loopback release server and a program
// directory, all in the test's scratch folder.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = make_keys(scratch.path(), "release");
    program = scratch / "program";
    fill_program_dir(program);
    source = scratch / "source";
    fs::create_directories(source);
    for (auto name : kShippedFiles) write_text_file(source / name, new_content(name));
    before = snapshot(program);
  }

  // A tar of the source folder's given entries.
  std::string pack(const std::vector<std::string>& names, const std::string& format = "gnu") {
    const fs::path tar = scratch / "package.tar";
    fs::remove(tar);
    // A name given twice is stored twice as a file, not as a link to itself.
    std::vector<std::string> argv = {"tar", "--format=" + format, "--hard-dereference", "-cf", tar.string(),
                                     "-C", source.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    run(argv);
    return read_text_file(tar);
  }
  std::string pack_shipped(const std::string& format = "gnu") {
    return pack({std::string(kShippedFiles[0]), std::string(kShippedFiles[1]), std::string(kShippedFiles[2])},
                format);
  }
  std::string signature_for(const std::string& package, const KeyPair& key, bool legacy = false,
                            const std::string& trusted = "quarnel-desk 1.0.4") {
    const fs::path file = scratch / "signed.bin";
    write_text_file(file, package);
    return sign(key, file, legacy, trusted);
  }

  std::string manifest(const std::string& version, const std::string& signature_text,
                       const std::string& extra = R"("notes":"Faster.","date":"2025-03-01T09:05:00Z",)") const {
    return fmt::format(R"({{"version":"{}",{}"url":"{}","signature":"{}"}})", version, extra, url("/pkg.tar"),
                       common::base64_encode(common::as_bytes(signature_text)));
  }
  // Serves the manifest and the package.
  void publish(const std::string& version, const std::string& package, const std::string& signature_text,
               Reply package_reply = {}) {
    server.set("/updates/stable/latest.json", {Reply::with(200, manifest(version, signature_text), "application/json")});
    package_reply.body = package;
    package_reply.content_type = "application/x-tar";
    server.set("/pkg.tar", {package_reply});
  }

  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", server.port(), path); }

  std::shared_ptr<UpdaterPluginConfig> config(std::vector<std::string> endpoints = {}) const {
    if (endpoints.empty()) endpoints = {url("/updates/stable/latest.json")};
    std::string list;
    for (const auto& e : endpoints) list += (list.empty() ? "\"" : ",\"") + e + "\"";
    auto c = std::make_shared<UpdaterPluginConfig>();
    c->settings_json = fmt::format(R"({{"endpoints":[{}],"pubkey":"{}"}})", list, keys.configured());
    c->current = *parse_semantic_version("1.0.3");
    c->program_dir = program;
    c->options.ca_pem = ca.cert_pem();
    c->options.manifest_timeout = std::chrono::seconds(20);
    c->options.package_timeout = std::chrono::seconds(30);
    return c;
  }
  Updater updater(std::shared_ptr<UpdaterPluginConfig> c = nullptr) const {
    if (!c) c = config();
    auto u = UpdaterBuilder(std::move(c)).build();
    EXPECT_TRUE(u.has_value()) << u.error();
    return *u;
  }
  UpdateResult<std::optional<Update>> check() const { return updater().check(std::make_shared<std::atomic<bool>>(false)); }

  // Check, download, install; the first error.
  UpdateResult<void> update_now(std::shared_ptr<UpdaterPluginConfig> c = nullptr) const {
    auto offered = updater(std::move(c)).check(std::make_shared<std::atomic<bool>>(false));
    if (!offered) return std::unexpected("check: " + offered.error());
    if (!*offered) return std::unexpected(std::string("nothing offered"));
    auto bytes = (*offered)->download({}, std::make_shared<std::atomic<bool>>(false));
    if (!bytes) return std::unexpected("download: " + bytes.error());
    auto done = (*offered)->install(*bytes);
    if (!done) return std::unexpected("install: " + done.error());
    return {};
  }

  void expect_unchanged() const { EXPECT_EQ(snapshot(program), before) << "the program directory is unchanged"; }
  void expect_installed() const {
    const Snapshot now = snapshot(program);
    ASSERT_EQ(now.size(), kShippedFiles.size()) << "no staged file is left";
    for (auto name : kShippedFiles) {
      const auto it = now.find(std::string(name));
      ASSERT_NE(it, now.end()) << name;
      EXPECT_EQ(it->second.first, new_content(name));
      EXPECT_EQ(it->second.second, fs::perms(0755));
    }
  }

  common::testing::ScratchDir scratch;
  common::testing::TestCa ca;
  HttpsTestServer server{ca.issue({}, {"127.0.0.1"})};
  KeyPair keys;
  fs::path program, source;
  Snapshot before;
};

// ---- versions and dates -------------------------------------------------------

TEST(UpdaterVersions, SemanticVersionOrder) {
  // Each is lower than the next.
  const char* ordered[] = {"0.9.9",        "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",   "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",        "1.0.3-rc.1",       "1.0.3",         "1.0.4-beta.1",
                           "1.0.4",        "1.0.10",           "1.2.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semantic_version(ordered[i]);
    const auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_versions(*parse_semantic_version("1.0.4+linux.7"), *parse_semantic_version("1.0.4")),
            std::strong_ordering::equal);
  EXPECT_EQ(parse_semantic_version("1.0.4-rc.1+b.2")->text(), "1.0.4-rc.1+b.2");
  for (const char* bad : {"", "1", "1.0", "1.0.4.1", "v1.0.4", "01.0.4", "1.00.4", "1.0.4-", "1.0.4-rc..1",
                          "1.0.4-01", "1.0.4+", "1.0.4+a+b", "1.0.4-r_c", " 1.0.4", "1.0.4 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
}

TEST(UpdaterVersions, ReleaseDates) {
  const std::pair<const char*, const char*> good[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-03-01T19:05:07.250+02:30", "2025-03-01 19:05:07.25 +02:30:00"},
      {"2024-02-29t00:00:00.000000001-05:00", "2024-02-29 0:00:00.000000001 -05:00:00"},
      {"2025-12-31T23:59:60z", "2025-12-31 23:59:60.0 +00:00:00"},
  };
  for (const auto& [text, shown] : good) {
    const auto d = parse_release_date(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error();
    EXPECT_EQ(release_date_text(*d), shown);
  }
  for (const char* bad : {"", "2025-03-01", "2025-03-01T09:05:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T09:05:00.Z", "2025-03-01T09:05:00+2:00",
                          "2025-03-01 09:05:00Z", "2025-03-01T09:05:00Zjunk", "2025-03-01T09:05:00+24:00"})
    EXPECT_FALSE(parse_release_date(bad).has_value()) << bad;
}

TEST(UpdaterVersions, ProgressStepsWithAndWithoutATotal) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::vector<std::size_t> chunks;
    std::vector<std::uint64_t> emitted_at;
  };
  const Case cases[] = {
      {"a hundredth of the total", 1000, {5, 5, 3, 20, 967}, {10, 33, 1000}},
      {"the total reached", 150, {100, 49, 1}, {100, 149, 150}},
      {"a tiny total steps by one byte", 50, {1, 1}, {1, 2}},
      {"256 KiB without a total", 0, {100'000, 100'000, 100'000, 200'000, 1}, {300'000}},
      {"the last bytes may go unreported", 0, {262'144, 10}, {262'144}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateProgressSteps steps;
    std::vector<std::uint64_t> emitted;
    for (auto n : c.chunks)
      if (auto p = steps.chunk(n, c.total)) {
        EXPECT_EQ(p->total, c.total);
        emitted.push_back(p->downloaded);
      }
    EXPECT_EQ(emitted, c.emitted_at);
  }
  EXPECT_EQ(update_progress_payload({5, 7}), R"({"downloaded":5,"total":7})");
}

// ---- signatures ---------------------------------------------------------------

TEST_F(UpdaterTest, MinisignSignaturesOfBothFormsAreVerified) {
  const std::string message = "the package bytes\n";
  const auto key = decode_minisign_public_key(keys.configured());
  ASSERT_TRUE(key.has_value()) << key.error();
  // The key id as minisign prints it in the key file's comment (leading zeros left out).
  const std::string pub = read_text_file(keys.public_file);
  EXPECT_EQ(pub.substr(0, pub.find('\n')), "untrusted comment: minisign public key " + minisign_key_id_text(key->key_id));
  EXPECT_EQ(minisign_key_id_text({0x76, 0x23, 0x7E, 0x53, 0xDA, 0x99, 0x8A, 0x06}), "68A99DA537E2376");
  const KeyPair other = make_keys(scratch.path(), "other");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = signature_for(message, keys, legacy);
    auto sig = parse_minisign_signature(text);
    ASSERT_TRUE(sig.has_value()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "quarnel-desk 1.0.4");
    EXPECT_TRUE(minisign_verify(*key, *sig, common::as_bytes(message)).has_value());

    std::string flipped = message;
    flipped[3] ^= 1;
    EXPECT_EQ(minisign_verify(*key, *sig, common::as_bytes(flipped)).error(), "the signature does not match the package");

    auto edited = *sig;
    edited.trusted_comment = "quarnel-desk 9.9.9";
    EXPECT_EQ(minisign_verify(*key, edited, common::as_bytes(message)).error(),
              "the trusted comment's signature does not match");

    auto foreign = parse_minisign_signature(signature_for(message, other, legacy));
    ASSERT_TRUE(foreign.has_value());
    EXPECT_TRUE(minisign_verify(*key, *foreign, common::as_bytes(message)).error().starts_with(
        "the package was signed with another key"));
    // Another key under this key's id is caught by the arithmetic.
    foreign->key_id = key->key_id;
    EXPECT_EQ(minisign_verify(*key, *foreign, common::as_bytes(message)).error(),
              "the signature does not match the package");
  }
  for (const char* bad : {"", "untrusted comment: x\n", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                          "comment\nRUS3\ntrusted comment: y\nZZZ\n"})
    EXPECT_FALSE(parse_minisign_signature(bad).has_value()) << bad;
  EXPECT_FALSE(decode_minisign_public_key("not base64!").has_value());
  EXPECT_FALSE(parse_minisign_public_key(std::string(10000, 'A')).has_value());
}

TEST(UpdaterKey, TheConfiguredKeyIsTheProjectsReleaseKey) {
  const auto key = decode_minisign_public_key(kUpdaterPubkey);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(minisign_key_id_text(key->key_id), "AA52B4E3D7C2323C");
}

// ---- check --------------------------------------------------------------------

TEST_F(UpdaterTest, CheckOffersOnlyNewerVersionsFromAWellFormedManifest) {
  const std::string sig = signature_for("x", keys);
  const std::string b64sig = common::base64_encode(common::as_bytes(sig));
  const std::string pkg = url("/pkg.tar");
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::optional<std::string> offered;  // the version offered; none: nothing offered
    std::string error;                   // when set, the check fails with a text starting so
  };
  const auto json = [](std::string body) { return Reply::with(200, std::move(body), "application/json"); };
  const auto with_version = [&](const std::string& v) { return json(manifest(v, sig)); };
  const std::string malformed = "the release manifest is malformed: ";
  const Case cases[] = {
      {"newer", {with_version("1.0.4")}, "1.0.4", ""},
      {"newer major", {with_version("2.0.0+linux")}, "2.0.0+linux", ""},
      {"same", {with_version("1.0.3")}, std::nullopt, ""},
      {"older", {with_version("1.0.2")}, std::nullopt, ""},
      {"pre-release of the next", {with_version("1.0.4-beta.1")}, "1.0.4-beta.1", ""},
      {"pre-release of the running", {with_version("1.0.3-rc.9")}, std::nullopt, ""},
      {"nothing to offer", {Reply::with(204)}, std::nullopt, ""},
      {"malformed version", {with_version("1.0")}, std::nullopt, malformed + "\"1.0\" is not a semantic version"},
      {"prefixed version", {with_version("v1.0.4")}, std::nullopt, malformed},
      {"not JSON", {json("{\"version\":")}, std::nullopt, malformed},
      {"no package URL", {json(fmt::format(R"({{"version":"1.0.4","signature":"{}"}})", b64sig))}, std::nullopt,
       malformed},
      {"a plain http package",
       {json(fmt::format(R"({{"version":"1.0.4","url":"http://127.0.0.1/p.tar","signature":"{}"}})", b64sig))},
       std::nullopt, malformed + "the package URL http://127.0.0.1/p.tar is not an https URL"},
      {"signature not Base64", {json(fmt::format(R"({{"version":"1.0.4","url":"{}","signature":"%%"}})", pkg))},
       std::nullopt, malformed + "the signature is not Base64"},
      {"signature not minisign",
       {json(fmt::format(R"({{"version":"1.0.4","url":"{}","signature":"aGVsbG8="}})", pkg))}, std::nullopt,
       malformed + "the signature is not a minisign signature file"},
      {"bad date", {json(manifest("1.0.4", sig, R"("date":"yesterday",)"))}, std::nullopt, malformed},
      {"oversized", {Reply::with(200).generated(kMaxManifestBytes + 1, "{\"version\":\"1.0.4\"} ")},
       std::nullopt, "the answer of "},
      {"oversized without a length",
       {Reply::with(200).generated(kMaxManifestBytes + 1, " ").without_length()}, std::nullopt,
       "the answer of "},
      {"a redirect is not followed",
       {Reply::with(302).headers(fmt::format("Location: {}\r\n", url("/elsewhere.json")))},
       std::nullopt, "HTTP status error (302 Found) for url ("},
      {"missing", {Reply::with(404)}, std::nullopt, "HTTP status client error (404 Not Found)"},
  };
  server.set("/elsewhere.json", {with_version("1.0.4")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set("/updates/stable/latest.json", c.replies);
    const auto offered = check();
    if (!c.error.empty()) {
      ASSERT_FALSE(offered.has_value());
      EXPECT_TRUE(offered.error().starts_with(c.error)) << offered.error();
      continue;
    }
    ASSERT_TRUE(offered.has_value()) << offered.error();
    ASSERT_EQ(offered->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*offered)->version(), *c.offered);
    }
  }
  for (const auto& seen : server.requests()) EXPECT_NE(seen.path, "/elsewhere.json") << "no redirect was followed";

  // The offered update's description.
  server.set("/updates/stable/latest.json", {with_version("1.0.4")});
  const auto offered = check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  const Update& u = **offered;
  EXPECT_EQ(u.notes(), "Faster.");
  EXPECT_EQ(u.date_text(), "2025-03-01T09:05:00Z");
  ASSERT_TRUE(u.date().has_value());
  EXPECT_EQ(release_date_text(*u.date()), "2025-03-01 9:05:00.0 +00:00:00");
  EXPECT_EQ(u.package_url(), pkg);
  // Absent and null notes and date.
  server.set("/updates/stable/latest.json", {json(manifest("1.0.4", sig, R"("notes":null,)"))});
  const auto bare = check();
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_FALSE((*bare)->notes().has_value());
  EXPECT_FALSE((*bare)->date().has_value());
}

TEST_F(UpdaterTest, CheckFallsThroughToTheNextEndpoint) {
  const std::string sig = signature_for("x", keys);
  server.set("/a.json", {Reply::with(500)});
  server.set("/b.json", {Reply::with(200, manifest("1.0.4", sig), "application/json")});
  const auto offered = updater(config({url("/a.json"), url("/b.json")})).check(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(offered.has_value()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  // Every endpoint failing gives the last one's error.
  server.set("/b.json", {Reply::with(503)});
  const auto failed = updater(config({url("/a.json"), url("/b.json")})).check(std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "HTTP status server error (503 Service Unavailable) for url (" + url("/b.json") + ")");
}

// ---- download and install ---------------------------------------------------

TEST_F(UpdaterTest, ASignedPackageInstallsAndLeavesNoStagedFile) {
  struct Case {
    const char* what;
    std::string format;
    bool legacy;
  };
  for (const Case& c : {Case{"gnu tar, prehashed", "gnu", false}, Case{"ustar, legacy signature", "ustar", true}}) {
    SCOPED_TRACE(c.what);
    fill_program_dir(program);
    const std::string package = pack_shipped(c.format);
    publish("1.0.4", package, signature_for(package, keys, c.legacy));
    const auto done = update_now();
    ASSERT_TRUE(done.has_value()) << done.error();
    expect_installed();
  }
}

// A swap that fails at a later member, with the exchange and on the road a
// file system without it takes: every member swapped before is put back,
// a shipped file absent before is absent again, and no staged or previous
// file is left. Without a failure the road without exchange installs too.
TEST_F(UpdaterTest, AFailedSwapPutsEveryMemberBackWithAndWithoutTheExchange) {
  const std::string package = pack_shipped();
  const auto members = read_update_package(package);
  ASSERT_TRUE(members.has_value()) << members.error();
  for (bool exchange : {true, false}) {
    for (bool first_absent : {false, true}) {
      fill_program_dir(program);
      if (first_absent) fs::remove(program / kShippedFiles[0]);
      before = snapshot(program);
      for (std::string_view failing : {kShippedFiles[1], kShippedFiles[2]}) {
        SCOPED_TRACE(fmt::format("{}{}, failing at {}", exchange ? "exchange" : "no exchange",
                                 first_absent ? ", first member new" : "", failing));
        InstallSwapOptions options;
        options.exchange = exchange;
        options.swap_error = [failing](std::string_view member) { return member == failing ? EIO : 0; };
        const auto done = install_package_members(program, *members, options);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), fmt::format("replacing {} failed: {}", failing, std::strerror(EIO)));
        expect_unchanged();
      }
      SCOPED_TRACE(exchange ? "exchange, no failure" : "no exchange, no failure");
      InstallSwapOptions options;
      options.exchange = exchange;
      const auto done = install_package_members(program, *members, options);
      ASSERT_TRUE(done.has_value()) << done.error();
      expect_installed();
    }
  }
}

TEST_F(UpdaterTest, ThePackageReaderRefusesBrokenArchives) {
  const std::string good = pack_shipped("ustar");
  const auto members = read_update_package(good);
  ASSERT_TRUE(members.has_value()) << members.error();
  ASSERT_EQ(members->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*members)[i].name, kShippedFiles[i]) << "libraries first, the program last";
    EXPECT_EQ((*members)[i].bytes, new_content(kShippedFiles[i]));
  }
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  std::string renamed = good;
  renamed[0] ^= 1;
  std::string trailing = good + std::string(511, '\0') + "x";
  const Case cases[] = {
      {"a header's checksum", renamed, "a member header's checksum is wrong"},
      {"cut inside a header", good.substr(0, 1024 + 100), "the package ends inside a member header"},
      {"cut inside a member", good.substr(0, 512 + 10), "the package member \"libWinDivert.so\" runs past the package's end"},
      {"data after the end", trailing, "the package has data after its end"},
      {"not a tar", std::string(2048, 'h'), "the package is not a tar archive"},
      {"empty", "", "the package lacks \"libWinDivert.so\""},
  };
  for (const auto& c : cases) {
    const auto r = read_update_package(c.archive);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(UpdaterTest, AReleaseMadeByTheReleaseScriptInstalls) {
  const fs::path out = scratch / "release";
  // The build writes the licence notices beside the program; the release carries them beside the package.
  write_text_file(source / "THIRD_PARTY_LICENSES.txt", "notices\n");
  run({"bash", QUARNEL_RELEASE_SCRIPT, "--from", source.string(), "--version",
       "1.0.4", "--url", url("/pkg.tar"), "--key", keys.secret_file.string(), "--out", out.string(), "--notes",
       "Faster \"lookups\"."});
  EXPECT_EQ(read_text_file(out / "THIRD_PARTY_LICENSES.txt"), "notices\n");
  server.set("/updates/stable/latest.json", {Reply::with(200, read_text_file(out / "latest.json"), "application/json")});
  server.set("/pkg.tar", {Reply::with(200, read_text_file(out / "quarnel-desk-1.0.4.tar"), "application/x-tar")});
  const auto offered = check();
  ASSERT_TRUE(offered.has_value()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version(), "1.0.4");
  EXPECT_EQ((*offered)->notes(), "Faster \"lookups\".");
  EXPECT_TRUE((*offered)->date().has_value());
  const auto done = update_now();
  ASSERT_TRUE(done.has_value()) << done.error();
  expect_installed();
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkWithAndWithoutALength) {
  // A package big enough to come in many chunks.
  write_text_file(source / "quarnel-desk", std::string(600'000, 'p'));
  const std::string package = pack_shipped();
  const std::string sig = signature_for(package, keys);
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "no Content-Length");
    publish("1.0.4", package, sig, with_length ? Reply::with(200).in_pieces(64 * 1024) : Reply::with(200).in_pieces(64 * 1024).without_length());
    const auto offered = check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());
    std::uint64_t sum = 0;
    std::size_t calls = 0;
    UpdateProgressSteps steps;
    std::vector<UpdateProgress> events;
    const auto bytes = (*offered)->download(
        [&](std::size_t n, std::uint64_t total) {
          sum += n;
          ++calls;
          EXPECT_EQ(total, with_length ? package.size() : 0u);
          if (auto p = steps.chunk(n, total)) events.push_back(*p);
        },
        std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(sum, package.size());
    EXPECT_GT(calls, 2u);
    ASSERT_FALSE(events.empty());
    if (with_length) {
      EXPECT_EQ(events.back().downloaded, package.size()) << "the last event reports the whole";
    }
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].downloaded, events[i - 1].downloaded);
  }
}

TEST_F(UpdaterTest, EveryTamperIsRefusedAndTheProgramDirectoryStaysAsItWas) {
  const std::string package = pack_shipped();
  const std::string good_sig = signature_for(package, keys);
  const KeyPair other = make_keys(scratch.path(), "other");
  std::string flipped = package;
  flipped[600] ^= 0x20;  // inside the first member's bytes
  std::string edited_comment = good_sig;
  edited_comment.replace(edited_comment.find("quarnel-desk 1.0.4"), 18, "quarnel-desk 1.0.5");

  // Correctly signed packages whose members are not ours to install.
  write_text_file(source / "evil.sh", "#!/bin/sh\n");
  const std::string foreign = pack({"libWinDivert.so", "libzephran-core.so", "quarnel-desk", "evil.sh"});
  fs::remove(source / "libzephran-core.so");
  fs::create_symlink("/bin/sh", source / "libzephran-core.so");
  const std::string linked = pack_shipped();
  fs::remove(source / "libzephran-core.so");
  write_text_file(source / "libzephran-core.so", new_content("libzephran-core.so"));
  const std::string program_only = pack({"quarnel-desk"});
  const std::string twice = pack({"libWinDivert.so", "libzephran-core.so", "quarnel-desk", "quarnel-desk"});

  // Releases the key really signed, replayed under a newer manifest: an
  // older one, and one whose signed comment names no release.
  const std::string old_release_sig = signature_for(package, keys, false, "quarnel-desk 1.0.2");
  const std::string unnamed_sig = signature_for(package, keys, false, "timestamp:1700000000\tfile:package.tar");

  struct Case {
    const char* what;
    std::string version;
    std::string served;     // the package bytes the server sends
    std::string signature;  // the signature the manifest carries
    Reply reply;
    std::string error;  // the start of the refusal
  };
  const Case cases[] = {
      {"a flipped byte", "1.0.4", flipped, good_sig, {}, "download: the signature does not match the package"},
      {"another key", "1.0.4", package, signature_for(package, other), {},
       "download: the package was signed with another key"},
      {"an edited trusted comment", "1.0.4", package, edited_comment, {},
       "download: the trusted comment's signature does not match"},
      {"an old release replayed as 9.9.9", "9.9.9", package, old_release_sig, {},
       "download: the package is signed as version 1.0.2, not the offered 9.9.9"},
      {"a newer manifest for this release", "1.0.5", package, good_sig, {},
       "download: the package is signed as version 1.0.4, not the offered 1.0.5"},
      {"a signed comment naming no release", "1.0.4", package, unnamed_sig, {},
       "download: the package's signed comment names no release version"},
      {"an older version", "1.0.2", package, good_sig, {}, "nothing offered"},
      {"the running version", "1.0.3", package, good_sig, {}, "nothing offered"},
      {"a truncated download", "1.0.4", package, good_sig, Reply::with(200).cut_short(package.size() / 2),
       "download: request to "},
      {"a truncated download without a length", "1.0.4", package, good_sig,
       Reply::with(200).without_length().cut_short(package.size() / 2),
       "download: the signature does not match the package"},
      {"a foreign member", "1.0.4", foreign, signature_for(foreign, keys), {},
       "install: the package holds a foreign member \"evil.sh\""},
      {"a link", "1.0.4", linked, signature_for(linked, keys), {},
       "install: the package member \"libzephran-core.so\" is not a regular file"},
      {"the program alone", "1.0.4", program_only, signature_for(program_only, keys), {},
       "install: the package lacks \"libWinDivert.so\""},
      {"a member twice", "1.0.4", twice, signature_for(twice, keys), {},
       "install: the package holds \"quarnel-desk\" twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.version, c.served, c.signature, c.reply);
    const auto done = update_now();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    expect_unchanged();
  }

  // Oversized: the cap counts the bytes as they come.
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "oversized" : "oversized without a length");
    publish("1.0.4", package, good_sig, with_length ? Reply::with(200) : Reply::with(200).without_length());
    auto small = config();
    small->options.max_package_bytes = package.size() - 1;
    const auto done = update_now(small);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("download: the answer of ")) << done.error();
    expect_unchanged();
  }
}

TEST_F(UpdaterTest, InstallRefusesBytesThatAreNotThisUpdates) {
  const std::string package = pack_shipped();
  publish("1.0.4", package, signature_for(package, keys));
  const auto offered = check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  std::string other = package;
  other.back() ^= 1;
  const auto done = (*offered)->install(other);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the signature does not match the package");
  expect_unchanged();
}

TEST_F(UpdaterTest, AnUnwritableProgramDirectoryFailsClearlyAndChangesNothing) {
  const std::string package = pack_shipped();
  publish("1.0.4", package, signature_for(package, keys));
  const auto offered = check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  auto bytes = (*offered)->download({}, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  fs::permissions(program, fs::perms(0555));
  UpdateResult<void> done;
  bool dropped = false;
  std::thread([&] {
    dropped = drop_file_overrides_in_this_thread();
    done = (*offered)->install(*bytes);
  }).join();
  fs::permissions(program, fs::perms(0755));
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), fmt::format("the program directory {} is not writable: Permission denied", program.string()));
  expect_unchanged();

  // A link where a shipped file belongs is not replaced either.
  fs::remove(program / "libWinDivert.so");
  fs::create_symlink("elsewhere.so", program / "libWinDivert.so");
  before = snapshot(program);
  const auto refused = (*offered)->install(*bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "libWinDivert.so in the program directory is not a regular file");
  expect_unchanged();
}

TEST_F(UpdaterTest, TheAsynchronousFormsRunOffTheRuntimeAndCanBeCut) {
  const std::string package = pack_shipped();
  publish("1.0.4", package, signature_for(package, keys));
  boost::asio::io_context io;
  const Updater u = updater();
  std::uint64_t chunks = 0;
  auto future = boost::asio::co_spawn(
      io,
      [](Updater up, std::uint64_t* counted) -> common::Task<UpdateResult<void>> {
        auto offered = co_await up.check_async();
        if (!offered) co_return std::unexpected(offered.error());
        if (!*offered) co_return std::unexpected(std::string("nothing offered"));
        auto bytes = co_await (*offered)->download_async([counted](std::size_t n, std::uint64_t) { *counted += n; });
        if (!bytes) co_return std::unexpected(bytes.error());
        co_return co_await (*offered)->install_async(std::move(*bytes));
      }(u, &chunks),
      boost::asio::use_future);
  io.run();
  const auto done = future.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(chunks, package.size());
  expect_installed();

  // The time limit ends a download that outlasts it.
  publish("1.0.5", package, signature_for(package, keys),
          Reply::with(200).in_pieces(512, std::chrono::milliseconds(200)));
  auto slow = config();
  slow->options.package_timeout = std::chrono::seconds(1);
  io.restart();
  auto cut = boost::asio::co_spawn(
      io,
      [](Updater up) -> common::Task<UpdateResult<std::string>> {
        auto offered = co_await up.check_async();
        if (!offered || !*offered) co_return std::unexpected(std::string("no offer"));
        co_return co_await (*offered)->download_async({});
      }(updater(slow)),
      boost::asio::use_future);
  io.run();
  const auto r = cut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("request to ")) << r.error();
}

// A server that trickles the package keeps the transfer alive under any
// time limit; the low-speed cut ends it once the rate stays under the
// floor for the whole window, long before the limit, and says why.
TEST_F(UpdaterTest, ATricklingDownloadIsCutWithAClearMessage) {
  const std::string package = pack_shipped();
  publish("1.0.4", package, signature_for(package, keys), Reply::with(200).in_pieces(16, std::chrono::milliseconds(500)));
  auto trickle = config();
  trickle->options.package_timeout = std::chrono::minutes(10);
  trickle->options.package_stall_window = std::chrono::seconds(2);
  const auto done = update_now(trickle);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), fmt::format("download: the transfer from {} stayed under 1024 bytes a second for 2 seconds "
                                      "and was stopped",
                                      url("/pkg.tar")));
  expect_unchanged();
}

TEST_F(UpdaterTest, ACancelledWaitEndsTheTransferItWaitedFor) {
  const std::string package = pack_shipped();
  // Left alone, this package would take over a minute to arrive.
  publish("1.0.4", package, signature_for(package, keys),
          Reply::with(200).in_pieces(128, std::chrono::milliseconds(1000)));
  const auto offered = check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  // Held by the transfer's chunk callback: it expires when the transfer's thread lets go.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(
      io,
      [](Update u, std::shared_ptr<int> held) -> common::Task<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        ChunkFn on_chunk = [held](std::size_t, std::uint64_t) { (void)held; };
        held.reset();
        auto first = co_await (u.download_async(std::move(on_chunk)) || timer.async_wait(boost::asio::use_awaitable));
        if (first.index() == 0) co_return "the download finished first";
        co_return "cut";
      }(**offered, std::move(alive)),
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), "cut");
  // The transfer notices the flag at its next chunk or progress call.
  EXPECT_TRUE(common::testing::eventually([&] { return watch.expired(); })) << "the transfer ended without waiting for the rest of the package";
  expect_unchanged();
}

// ---- the page's operations ----------------------------------------------------

TEST_F(UpdaterTest, ThePageChecksDownloadsAndInstallsThroughTheSameUpdater) {
  const std::string package = pack_shipped();
  publish("1.0.4", package, signature_for(package, keys));
  auto app = std::make_shared<AppHandle>();
  app->set_updater(config());
  UpdaterPageCalls calls(app);
  const auto call = [&](std::string_view key, std::string_view payload) {
    std::promise<commands::CommandAnswer> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(calls.call(key, payload, [&answer](commands::CommandAnswer a) { answer.set_value(std::move(a)); }));
    return got.get();
  };
  EXPECT_FALSE(calls.call("plugin:updater|nope", "{}", [](commands::CommandAnswer) {}));
  EXPECT_EQ(call("plugin:updater|download", "{}"),
            std::unexpected(std::string("no update is offered: check for one first")));
  EXPECT_EQ(call("plugin:updater|check", "{}"),
            R"({"version":"1.0.4","currentVersion":"1.0.3","notes":"Faster.","date":"2025-03-01T09:05:00Z"})");
  EXPECT_EQ(call("plugin:updater|install", "{}"), std::unexpected(std::string("no update has been downloaded")));
  EXPECT_EQ(call("plugin:updater|download_and_install", "{}"), std::string("null"));
  expect_installed();
  const auto events = app->events().drain();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.name, "update-progress");
  EXPECT_EQ(events.back().payload, fmt::format(R"({{"downloaded":{0},"total":{0}}})", package.size()));
  // The beta channel asks the beta manifest, which this server does not have.
  const auto beta = call("plugin:updater|check", R"({"channel":"beta"})");
  ASSERT_FALSE(beta.has_value());
  EXPECT_NE(beta.error().find("404 Not Found"), std::string::npos) << beta.error();
}

// The update commands over the production host: the channel updater of the
// running plugin, minisign-signed releases from the loopback server, the
// code-signature gate over this system's trust layer (which finds no
// Authenticode signature in any file) and the staged copy in a temporary
// folder of the test's own.
TEST_F(UpdaterTest, TheUpdateCommandsCheckAndInstallThroughTheChannelUpdater) {
  common::testing::ScopedEnv env;
  const fs::path temp = scratch / "tmp";
  fs::create_directories(temp);
  env.set("TMPDIR", temp.string());
  EngineState state{initial_shell_state()};
  auto app = std::make_shared<AppHandle>();
  ASSERT_TRUE(state.app_handle().set(app));
  const auto call = [&](std::string_view name) {
    return commands::dispatch_and_wait(state, name, R"({"args":{"channel":"stable"}})");
  };
  // Before the plugin runs there is no updater to ask.
  auto early = call("check_update");
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().starts_with("updater init failed: ")) << early.error();

  const std::string package = pack_shipped();
  const std::string good = signature_for(package, keys);
  app->set_updater(config());
  // Nothing newer than the running 1.0.3.
  publish("1.0.3", package, good);
  EXPECT_EQ(call("check_update"), commands::CommandAnswer("null"));
  EXPECT_EQ(call("install_verified_update"), std::unexpected(std::string("no update available")));
  EXPECT_EQ(server.requests().size(), 2u) << "no package was fetched";

  // Signed by another key: refused before anything is staged or installed.
  const KeyPair other = make_keys(scratch.path(), "other");
  publish("1.0.4", package, signature_for(package, other));
  auto forged = call("install_verified_update");
  ASSERT_FALSE(forged.has_value());
  EXPECT_TRUE(forged.error().starts_with("download/signature verification failed: ")) << forged.error();
  expect_unchanged();

  // A pinned release certificate arms the gate; this system's trust layer
  // finds the package unsigned, so it is blocked.
  publish("1.0.4", package, good);
  auto pinned = config();
  auto settings = nlohmann::json::parse(pinned->settings_json);
  settings[std::string(kReleaseCertPinKey)] = "a9:99:3e:36:47:06:81:6a:ba:3e:25:71:78:50:c2:6c:9c:d0:d8:9d";
  pinned->settings_json = settings.dump();
  app->set_updater(pinned);
  EXPECT_EQ(call("install_verified_update"),
            std::unexpected(std::string(
                "update blocked: staged installer is unsigned (release builds must be Authenticode-signed)")));
  expect_unchanged();
  EXPECT_TRUE(fs::is_empty(temp));

  // Without the pin the status is only reported and the release installs.
  app->set_updater(config());
  (void)app->events().drain();
  EXPECT_EQ(call("check_update"),
            commands::CommandAnswer(R"({"version":"1.0.4","notes":"Faster.","date":"2025-03-01 9:05:00.0 +00:00:00"})"));
  EXPECT_EQ(call("install_verified_update"),
            commands::CommandAnswer(R"({"version":"1.0.4","gate":"unarmed","signer":null,"thumbprint_sha1":null})"));
  expect_installed();
  EXPECT_TRUE(fs::is_empty(temp));
  const auto events = app->events().drain();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.name, "update-progress");
  EXPECT_EQ(events.back().payload, fmt::format(R"({{"downloaded":{0},"total":{0}}})", package.size()));
}

}  // namespace
}  // namespace quarnel::shell::updater_test

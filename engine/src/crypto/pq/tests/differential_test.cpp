// Differential test against @noble/post-quantum, run with node from
// tools/noble-pq: key generation, deterministic signatures and KEM results
// must agree byte for byte, and randomised signatures and ciphertexts made
// on either side must be accepted by the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "common/testing/project_file.h"
#include "crypto/pq/ml_dsa.h"
#include "crypto/pq/ml_kem.h"
#include "crypto/pq/slh_dsa.h"
#include "crypto/pq/tests/test_support.h"

extern char** environ;

namespace quarnel::crypto::pq {
namespace {

using nlohmann::json;
using testing::hex;
using testing::unhex;

// One node process answering JSON lines; requests run one at a time.
class NobleOracle {
 public:
  static std::string tool_dir() { return common::testing::project_file("tools/noble-pq").string(); }

  // Empty string when started, otherwise why it could not be.
  std::string start() {
    if (!std::filesystem::exists(tool_dir() + "/node_modules/@noble/post-quantum/package.json"))
      return "@noble/post-quantum is not installed in tools/noble-pq (scripts/bootstrap runs npm ci)";
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string script = tool_dir() + "/pq-oracle.mjs";
    std::string node = "node";
    char* argv[] = {node.data(), script.data(), nullptr};
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      return "node could not be started";
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    auto pong = call({{"op", "ping"}});
    if (!pong.contains("ok")) return "node did not answer (node too old for the package?)";
    return {};
  }

  ~NobleOracle() {
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  json call(const json& request) {
    std::string line = request.dump() + "\n";
    if (in_ == nullptr || fwrite(line.data(), 1, line.size(), in_) != line.size() || fflush(in_) != 0)
      return json::object();
    std::string reply;
    char buf[65536];
    while (fgets(buf, sizeof buf, out_) != nullptr) {
      reply += buf;
      if (!reply.empty() && reply.back() == '\n') break;
    }
    if (reply.empty()) return json::object();
    auto j = json::parse(reply);
    if (j.contains("error")) ADD_FAILURE() << "oracle: " << j["error"] << " for " << request["op"];
    return j;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class Differential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    oracle_ = new NobleOracle();
    why_ = oracle_->start();
  }
  static void TearDownTestSuite() {
    delete oracle_;
    oracle_ = nullptr;
  }
  void SetUp() override {
    if (why_.empty()) return;
    // `make test` installs node and the package through scripts/bootstrap, so
    // a missing oracle is a broken set-up, never a reason to pass quietly.
    FAIL() << "differential oracle unavailable: " << why_;
  }
  static json call(const json& r) { return oracle_->call(r); }

  std::mt19937_64 rng_{0x5eed};
  Bytes random(std::size_t n) { return testing::random_bytes(rng_, n); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  static NobleOracle* oracle_;
  static std::string why_;
};
NobleOracle* Differential::oracle_ = nullptr;
std::string Differential::why_;

TEST_F(Differential, MlDsa65) {
  const std::size_t ctx_lengths[] = {0, 1, 17, 255};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Bytes seed = random(32);
    auto ours = mldsa65::KeyPair::from_seed(mldsa65::Seed(seed.data(), 32));
    auto theirs = call({{"op", "mldsa_keygen"}, {"seed", hex(seed)}});
    ASSERT_EQ(hex(ours.public_key().bytes()), theirs["pk"]);
    ASSERT_EQ(hex(ours.private_key()), theirs["sk"]);

    Bytes msg = random(below(3000));
    Bytes ctx = random(ctx_lengths[round]);
    // Deterministic pure signatures agree byte for byte.
    auto det = mldsa65::sign(ours, msg, {.context = ctx, .deterministic = true});
    ASSERT_TRUE(det);
    auto det_theirs = call({{"op", "mldsa_sign"}, {"sk", theirs["sk"]}, {"msg", hex(msg)}, {"ctx", hex(ctx)}, {"rnd", nullptr}});
    EXPECT_EQ(hex(*det), det_theirs["sig"]);
    // Internal interface with given randomness agrees too.
    Bytes rnd = random(32);
    auto internal = mldsa65::sign_internal(ours, msg, mldsa65::Randomness(rnd.data(), 32));
    ASSERT_TRUE(internal);
    auto internal_theirs = call({{"op", "mldsa_sign"}, {"internal", true}, {"sk", theirs["sk"]}, {"msg", hex(msg)}, {"rnd", hex(rnd)}});
    EXPECT_EQ(hex(*internal), internal_theirs["sig"]);

    // Hedged signatures cross over.
    auto hedged = mldsa65::sign(ours, msg, {.context = ctx});
    ASSERT_TRUE(hedged);
    EXPECT_EQ(call({{"op", "mldsa_verify"}, {"pk", theirs["pk"]}, {"msg", hex(msg)}, {"ctx", hex(ctx)}, {"sig", hex(*hedged)}})["valid"], true);
    auto theirs_hedged = call({{"op", "mldsa_sign"}, {"sk", theirs["sk"]}, {"msg", hex(msg)}, {"ctx", hex(ctx)}, {"rnd", hex(random(32))}});
    Bytes their_sig = unhex(theirs_hedged["sig"]);
    EXPECT_TRUE(mldsa65::verify(ours.public_key(), msg, their_sig, ctx));
    // Both refuse the same tampering.
    their_sig[below(their_sig.size())] ^= static_cast<std::uint8_t>(1u << below(8));
    bool noble_accepts = call({{"op", "mldsa_verify"}, {"pk", theirs["pk"]}, {"msg", hex(msg)}, {"ctx", hex(ctx)}, {"sig", hex(their_sig)}})["valid"];
    EXPECT_EQ(mldsa65::verify(ours.public_key(), msg, their_sig, ctx).has_value(), noble_accepts);
  }
}

TEST_F(Differential, MlKem768) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Bytes d = random(32), z = random(32);
    auto ours = mlkem768::KeyPair::from_seeds(mlkem768::Seed(d.data(), 32), mlkem768::Seed(z.data(), 32));
    Bytes dz = d;
    dz.insert(dz.end(), z.begin(), z.end());
    auto theirs = call({{"op", "mlkem_keygen"}, {"seed", hex(dz)}});
    ASSERT_EQ(hex(ours.encapsulation_key().bytes()), theirs["ek"]);
    ASSERT_EQ(hex(ours.decapsulation_key()), theirs["dk"]);

    // Encapsulation with the same m agrees; their ciphertext decapsulates here.
    Bytes m = random(32);
    auto enc = mlkem768::encapsulate_with(ours.encapsulation_key(), mlkem768::Seed(m.data(), 32));
    auto enc_theirs = call({{"op", "mlkem_encaps"}, {"ek", theirs["ek"]}, {"m", hex(m)}});
    EXPECT_EQ(hex(enc.ciphertext), enc_theirs["c"]);
    EXPECT_EQ(hex(enc.shared_secret), enc_theirs["k"]);
    auto k = mlkem768::decapsulate(ours, unhex(enc_theirs["c"]));
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(*k), enc_theirs["k"]);

    // Our random encapsulation decapsulates there.
    auto fresh = mlkem768::encapsulate(ours.encapsulation_key());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(call({{"op", "mlkem_decaps"}, {"dk", theirs["dk"]}, {"c", hex(fresh->ciphertext)}})["k"], hex(fresh->shared_secret));

    // Implicit rejection yields the same secret on both sides.
    Bytes bad = fresh->ciphertext;
    bad[below(bad.size())] ^= static_cast<std::uint8_t>(1u << below(8));
    auto rejected = mlkem768::decapsulate(ours, bad);
    ASSERT_TRUE(rejected);
    EXPECT_NE(*rejected, fresh->shared_secret);
    EXPECT_EQ(call({{"op", "mlkem_decaps"}, {"dk", theirs["dk"]}, {"c", hex(bad)}})["k"], hex(*rejected));
  }
}

struct SlhCase {
  slhdsa::ParameterSet set;
  const char* name;
  int rounds;
};

TEST_F(Differential, SlhDsa) {
  const SlhCase cases[] = {
      {slhdsa::ParameterSet::Sha2_128s, "sha2-128s", 1},
      {slhdsa::ParameterSet::Sha2_128f, "sha2-128f", 2},
      {slhdsa::ParameterSet::Sha2_192s, "sha2-192s", 1},
      {slhdsa::ParameterSet::Sha2_256s, "sha2-256s", 1},
  };
  for (const auto& c : cases) {
    const std::size_t n = slhdsa::info(c.set).n;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      Bytes seeds = random(3 * n);
      auto ours = slhdsa::KeyPair::from_seeds(c.set, ByteView(seeds).first(n), ByteView(seeds).subspan(n, n),
                                              ByteView(seeds).subspan(2 * n, n));
      ASSERT_TRUE(ours);
      auto theirs = call({{"op", "slh_keygen"}, {"set", c.name}, {"seed", hex(seeds)}});
      ASSERT_EQ(hex(ours->public_key().bytes()), theirs["pk"]);
      ASSERT_EQ(hex(ours->private_key()), theirs["sk"]);

      Bytes msg = random(below(600));
      Bytes ctx = random(round == 0 ? 0 : below(256));
      // Internal interface with given randomness: identical signatures.
      Bytes addrnd = random(n);
      auto internal = slhdsa::sign_internal_with(*ours, msg, addrnd);
      ASSERT_TRUE(internal);
      auto internal_theirs = call({{"op", "slh_sign"}, {"set", c.name}, {"internal", true}, {"sk", theirs["sk"]},
                                   {"msg", hex(msg)}, {"rnd", hex(addrnd)}});
      EXPECT_EQ(hex(*internal), internal_theirs["sig"]);
      // Pure interface, deterministic: identical signatures.
      auto det = slhdsa::sign(*ours, msg, {.context = ctx, .deterministic = true});
      ASSERT_TRUE(det);
      auto det_theirs = call({{"op", "slh_sign"}, {"set", c.name}, {"sk", theirs["sk"]}, {"msg", hex(msg)},
                              {"ctx", hex(ctx)}, {"rnd", nullptr}});
      EXPECT_EQ(hex(*det), det_theirs["sig"]);
      // Our hedged signature verifies there.
      auto hedged = slhdsa::sign(*ours, msg, {.context = ctx});
      ASSERT_TRUE(hedged);
      EXPECT_EQ(call({{"op", "slh_verify"}, {"set", c.name}, {"pk", theirs["pk"]}, {"msg", hex(msg)},
                      {"ctx", hex(ctx)}, {"sig", hex(*hedged)}})["valid"],
                true);
      // Their randomised internal signature (made above) verifies here.
      Bytes their_sig = unhex(internal_theirs["sig"]);
      EXPECT_TRUE(slhdsa::verify_internal(ours->public_key(), msg, their_sig));
      their_sig[below(their_sig.size())] ^= 0x04;
      EXPECT_FALSE(slhdsa::verify_internal(ours->public_key(), msg, their_sig));
    }
  }
}

}  // namespace
}  // namespace quarnel::crypto::pq

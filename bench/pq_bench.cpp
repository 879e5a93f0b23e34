// Key generation, signing, verification and KEM operations per second for
// the post-quantum primitives (the "ops" counter is operations per second).
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/pq/ml_dsa.h"
#include "crypto/pq/ml_kem.h"
#include "crypto/pq/slh_dsa.h"

namespace pq = quarnel::crypto::pq;

namespace {

const std::string kMessage(1024, 'q');
pq::ByteView message() { return {reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size()}; }

void count_ops(benchmark::State& state) {
  state.counters["ops"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void MlDsa65_Keygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pq::mldsa65::KeyPair::generate());
  count_ops(state);
}
void MlDsa65_Sign(benchmark::State& state) {
  auto key = pq::mldsa65::KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(pq::mldsa65::sign(*key, message()));
  count_ops(state);
}
void MlDsa65_Verify(benchmark::State& state) {
  auto key = pq::mldsa65::KeyPair::generate();
  auto sig = pq::mldsa65::sign(*key, message());
  for (auto _ : state) benchmark::DoNotOptimize(pq::mldsa65::verify(key->public_key(), message(), *sig));
  count_ops(state);
}
void MlDsa65_ImportPrivateKey(benchmark::State& state) {
  auto key = pq::mldsa65::KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(pq::mldsa65::KeyPair::import(key->private_key()));
  count_ops(state);
}

void MlKem768_Keygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pq::mlkem768::KeyPair::generate());
  count_ops(state);
}
void MlKem768_Encapsulate(benchmark::State& state) {
  auto key = pq::mlkem768::KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(pq::mlkem768::encapsulate(key->encapsulation_key()));
  count_ops(state);
}
void MlKem768_Decapsulate(benchmark::State& state) {
  auto key = pq::mlkem768::KeyPair::generate();
  auto enc = pq::mlkem768::encapsulate(key->encapsulation_key());
  for (auto _ : state) benchmark::DoNotOptimize(pq::mlkem768::decapsulate(*key, enc->ciphertext));
  count_ops(state);
}

pq::slhdsa::ParameterSet slh_set(benchmark::State& state) {
  return static_cast<pq::slhdsa::ParameterSet>(state.range(0));
}
void SlhDsa_Keygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pq::slhdsa::KeyPair::generate(slh_set(state)));
  count_ops(state);
  state.SetLabel(std::string(pq::slhdsa::info(slh_set(state)).name));
}
void SlhDsa_Sign(benchmark::State& state) {
  auto key = pq::slhdsa::KeyPair::generate(slh_set(state));
  for (auto _ : state) benchmark::DoNotOptimize(pq::slhdsa::sign_internal(*key, message()));
  count_ops(state);
  state.SetLabel(std::string(pq::slhdsa::info(slh_set(state)).name));
}
void SlhDsa_Verify(benchmark::State& state) {
  auto key = pq::slhdsa::KeyPair::generate(slh_set(state));
  auto sig = pq::slhdsa::sign_internal(*key, message());
  for (auto _ : state) benchmark::DoNotOptimize(pq::slhdsa::verify_internal(key->public_key(), message(), *sig));
  count_ops(state);
  state.SetLabel(std::string(pq::slhdsa::info(slh_set(state)).name));
}

constexpr int k128s = static_cast<int>(pq::slhdsa::ParameterSet::Sha2_128s);
constexpr int k128f = static_cast<int>(pq::slhdsa::ParameterSet::Sha2_128f);
constexpr int k192s = static_cast<int>(pq::slhdsa::ParameterSet::Sha2_192s);
constexpr int k256s = static_cast<int>(pq::slhdsa::ParameterSet::Sha2_256s);

}  // namespace

BENCHMARK(MlDsa65_Keygen);
BENCHMARK(MlDsa65_Sign);
BENCHMARK(MlDsa65_Verify);
BENCHMARK(MlDsa65_ImportPrivateKey);
BENCHMARK(MlKem768_Keygen);
BENCHMARK(MlKem768_Encapsulate);
BENCHMARK(MlKem768_Decapsulate);
BENCHMARK(SlhDsa_Keygen)->Arg(k128s)->Arg(k128f)->Unit(benchmark::kMillisecond);
BENCHMARK(SlhDsa_Sign)->Arg(k128s)->Arg(k128f)->Arg(k192s)->Arg(k256s)->Unit(benchmark::kMillisecond);
BENCHMARK(SlhDsa_Verify)->Arg(k128s)->Arg(k128f)->Arg(k192s)->Arg(k256s)->Unit(benchmark::kMillisecond);

// Decoding and validating a configuration of 1,000 endpoints.
#include <benchmark/benchmark.h>

#include "pkg/config/config.h"

namespace {

// Fills in what ValidateConfiguration asks of the authority, the agent and each endpoint, so a
// timed pass covers the whole message instead of stopping at a broken rule. The endpoints all
// refer to the one authority id, "ca", and differ in their id, names and file paths.
std::string LargeConfiguration() {
  corvane::Configuration c;
  c.set_host_id("host");
  auto* ca = c.add_certificate_authorities();
  ca->set_id("ca");
  ca->set_url("https://ca.example.com");
  ca->set_fingerprint("00ff");
  c.mutable_agent()->set_authority_id("ca");
  c.mutable_agent()->set_provisioner("agent");
  for (int i = 0; i < 1000; i++) {
    auto* e = c.add_endpoints();
    e->set_id("endpoint-" + std::to_string(i));
    e->set_name("service-" + std::to_string(i));
    e->set_authority_id("ca");
    e->set_provisioner("x5c");
    auto* info = e->mutable_certificate_info();
    info->set_type(corvane::X509);
    info->mutable_duration()->set_seconds(86400);
    info->set_crt_file("/etc/service/" + std::to_string(i) + ".crt");
    info->set_key_file("/etc/service/" + std::to_string(i) + ".key");
    e->mutable_key_info()->set_type(corvane::ECDSA_P256);
    e->mutable_x509_certificate()->set_common_name("service-" + std::to_string(i) + ".example.com");
    e->mutable_x509_certificate()->add_sans("service-" + std::to_string(i) + ".example.com");
  }
  return *klev::config::Marshal(c);
}

void BM_DecodeAndValidate(benchmark::State& state) {
  std::string json = LargeConfiguration();
  for (auto _ : state) {
    // A fresh message for each pass: decoding starts from an empty one, and building and freeing
    // it is part of the measured time.
    corvane::Configuration c;
    // Both calls return an error that is true on failure, so || skips validating what did not
    // decode.
    if (klev::config::Unmarshal(json, &c) || klev::config::ValidateConfiguration(&c))
      state.SkipWithError("invalid");
    benchmark::DoNotOptimize(c);
  }
  // Counts JSON bytes, so the reported throughput is relative to the text and not to the decoded
  // message.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_DecodeAndValidate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

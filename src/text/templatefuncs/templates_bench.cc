// Rendering the default leaf certificate template with typical data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/x509util/templates.h"
#include "text/texttemplate/template.h"

namespace {

using namespace klev;  // NOLINT

// Builds the key, the request and the template data once, so that their cost stays outside the
// timed loops that use this fixture.
struct Fixture {
  x509util::TemplateData data;
  x509::CertificateRequest cr;
  Fixture() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    auto signer = keys::PrivateKey::FromEVP(k);
    // Gives back the reference that keygen returned; from here on the request is made through
    // signer alone.
    EVP_PKEY_free(k);
    cr = *x509util::CreateCertificateRequest("host.example.com", {"host.example.com", "10.0.0.1"},
                                             *signer);
    data.SetCommonName("host.example.com");
    data.SetSANs({"host.example.com", "www.example.com", "10.0.0.1"});
  }
};

// The whole option: the request stored in the data, the cached template
// executed, the document kept.
void BM_DefaultLeafWithTemplate(benchmark::State& state) {
  Fixture f;
  auto opt = x509util::WithTemplate(std::string(x509util::DefaultLeafTemplate), f.data);
  for (auto _ : state) {
    // A fresh Options for each pass, so that no document is carried over from the pass before.
    x509util::Options o;
    if (auto err = opt(f.cr, o)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(o.CertBuffer);
  }
  // kIsRate divides the count by the elapsed time: 5000 passes in 2 seconds show as 2500.
  state.counters["renders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DefaultLeafWithTemplate);

// Execution alone, with the request already in the data.
void BM_DefaultLeafExecute(benchmark::State& state) {
  Fixture f;
  // Done once before the loop; the benchmark above leaves this step to the option and so times it
  // too.
  f.data.SetCertificateRequest(f.cr);
  auto t = texttemplate::Template::Parse("template", x509util::DefaultLeafTemplate,
                                         x509util::GetFuncMap());
  std::string out;
  for (auto _ : state) {
    // Execute appends to out, so without this the string would grow with each pass.
    out.clear();
    if (auto err = t->Execute(out, f.data.value())) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["renders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DefaultLeafExecute);

// Calls Parse and not ParseCached, so each pass does the full parsing work; fetching the function
// map is timed as well.
void BM_DefaultLeafParse(benchmark::State& state) {
  for (auto _ : state) {
    auto t = texttemplate::Template::Parse("template", x509util::DefaultLeafTemplate,
                                           x509util::GetFuncMap());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DefaultLeafParse);

}  // namespace

BENCHMARK_MAIN();

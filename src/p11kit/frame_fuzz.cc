// Fuzzes the frame reader and the handler's decoding: the input is one
// connection's bytes (the version byte, then frames) played against a
// handler with a certificate and a key pair.
#include <cstddef>
#include <cstdint>

#include "p11kit/p11kit.h"
#include "p11kit/testing.h"

namespace {

const klev::p11kit::Handler& FuzzHandler() {
  static const klev::p11kit::Handler* h = [] {
    using namespace klev::p11kit;
    auto key = testing::GenerateKey("P-256");
    auto cert = testing::SelfSigned(**key, "fuzz");
    auto objects = testing::IdentityObjects(0x100, "fuzz", *cert, *key);
    Slot slot{.ID = 1, .Description = "Endpoints", .Label = "Endpoints"};
    slot.Objects = *objects;
    return new Handler{.Manufacturer = "Kestrilon", .Library = "Klev Agent", .Slots = {slot}};
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  klev::p11kit::testing::MemoryStream stream(klev::p11kit::Bytes(data, data + size));
  (void)FuzzHandler().Handle(stream);
  return 0;
}

/*
 * Tests the shared key-manager vocabulary: type names, options and their JSON and printed forms,
 * enumeration names, error matching by type, the signer carried in a context, and the constructor
 * registry. Most cases are tables of inputs with the expected value and error text, where an empty
 * error text means success. The registry is shared by the whole process and the header offers no
 * way to remove an entry, so names registered in one test stay visible to later ones; the tests
 * therefore use names of their own.
 */
#include "crypto/kms/apiv1/apiv1.h"

#include <gtest/gtest.h>

#include <thread>

namespace klev::apiv1 {
namespace {

// Gives an unset error the text "", so that one EXPECT_EQ can cover both success and an exact
// failure message.
std::string Msg(const base::Error& e) { return e ? e.Message() : ""; }

TEST(Type, ValidateAndTypeOf) {
  EXPECT_EQ(Msg(Type("TPMKMS").Validate()), "");
  EXPECT_EQ(Msg(Type("").Validate()), "");
  EXPECT_EQ(Msg(Type("AwsKMS").Validate()), "");
  // This check has to come before the Register call below, which makes "Foo" a valid type for the
  // rest of the process.
  EXPECT_EQ(Msg(Type("Foo").Validate()), "unsupported kms type Foo");

  struct Case {
    std::string uri, type, err;
  } cases[] = {
      {"capi:key=x", "capi", ""},
      {"KMS:", "kms", ""},
      {"sshagentkms:comment", "sshagentkms", ""},
      {"foo:x", "", "unsupported kms type foo"},
      {"x", "", "error parsing x: scheme is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto t = TypeOf(c.uri);
    // On success the left side is "", so a row that expects an error also fails when TypeOf
    // unexpectedly succeeds.
    EXPECT_EQ(t.ok() ? "" : Msg(t.error()), c.err);
    if (t.ok()) {
      EXPECT_EQ(t->String(), c.type);
    }
  }

  // A registered name is valid, in any letter case.
  Register("Foo", [](const base::Context&, const Options&)
                      -> base::Result<std::shared_ptr<KeyManager>> { return base::New("foo"); });
  EXPECT_EQ(Msg(Type("foo").Validate()), "");
  EXPECT_EQ(Msg(Type("FOO").Validate()), "");
  // Register stored "Foo" under "foo", and the lookup lower-cases "fOo" to the same name.
  EXPECT_TRUE(LoadKeyManagerNewFunc("fOo").has_value());
  EXPECT_FALSE(LoadKeyManagerNewFunc("bar").has_value());
}

// An explicit type wins over the URI, so "softkms" with "capi:key=x" gives "softkms". The URI's
// scheme counts only when the type is empty, and "softkms" is the answer when both are.
TEST(Options, GetType) {
  struct Case {
    Options opts;
    std::string type, err;
  } cases[] = {
      {{.Type = "TPMKMS"}, "TPMKMS", ""},  // as given
      {{.Type = "softkms", .URI = "capi:key=x"}, "softkms", ""},
      {{.URI = "capi:key=x"}, "capi", ""},
      {{}, "softkms", ""},
      {{.URI = "key=x"}, "", "error parsing key=x: scheme is missing"},
  };
  for (const auto& c : cases) {
    auto t = c.opts.GetType();
    EXPECT_EQ(t.ok() ? "" : Msg(t.error()), c.err);
    if (t.ok()) {
      EXPECT_EQ(t->String(), c.type);
    }
  }
  EXPECT_EQ(Msg(Options{.Type = "nope"}.Validate()), "unsupported kms type nope");
  EXPECT_EQ(Msg(Options{}.Validate()), "");
}

TEST(Options, JSON) {
  EXPECT_EQ(Options{}.MarshalJSON(), R"({"type":""})");
  Options full{.Type = "tpmkms",
               .CredentialsFile = "c.json",
               .URI = "tpmkms:name=k",
               .Pin = "1234",
               .ManagementKey = "mk",
               .Region = "r",
               .Profile = "p",
               .StorageDirectory = "/d"};
  std::string json = full.MarshalJSON();
  EXPECT_EQ(json,
            R"({"type":"tpmkms","credentialsFile":"c.json","uri":"tpmkms:name=k","pin":"1234",)"
            R"("managementKey":"mk","region":"r","profile":"p","storageDirectory":"/d"})");
  auto back = Options::UnmarshalJSON(json);
  ASSERT_TRUE(back.ok());
  // Options has no equality operator, so the round trip is judged by marshalling the result again.
  EXPECT_EQ(back->MarshalJSON(), json);

  // In turn: a number and an array where strings belong, a top-level array, a truncated object,
  // and a bare string.
  for (std::string bad : {R"({"type":1})", R"({"pin":["x"]})", "[]", "{", R"("softkms")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Options::UnmarshalJSON(bad).ok());
  }
  // A null member counts as absent, not as a wrong type, and an unknown member is ignored whatever
  // its type.
  auto nulls = Options::UnmarshalJSON(R"({"type":null,"uri":"kms:","other":5})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->URI, "kms:");

  // Secrets stay out of the printed form.
  Options secret{.URI = "kms:name=k;pin-value=4321", .Pin = "1234", .ManagementKey = "mk"};
  std::string printed = base::Sprintf("%v", secret);
  EXPECT_EQ(printed.find("1234"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("4321"), std::string::npos) << printed;
  // The value is searched for with its quotes, so the letters mk inside some longer word would not
  // fail the test.
  EXPECT_EQ(printed.find("\"mk\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("kms:name=k"), std::string::npos) << printed;
}

TEST(Names, AlgorithmsAndLevels) {
  const char* names[] = {"unspecified",   "SHA256-RSA",    "SHA384-RSA",   "SHA512-RSA",
                         "SHA256-RSAPSS", "SHA384-RSAPSS", "SHA512-RSAPSS", "ECDSA-SHA256",
                         "ECDSA-SHA384",  "ECDSA-SHA512",  "Ed25519",      "unknown(11)",
                         "unknown(12)",   "unknown(13)",   "unknown(14)"};
  // The index is the numeric value of the algorithm. Values 11 to 13 have enumerators but no
  // names, and 14 lies past the last enumerator.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(String(static_cast<SignatureAlgorithm>(i)), names[i]);
  EXPECT_EQ(String(static_cast<SignatureAlgorithm>(-2)), "unknown(-2)");
  EXPECT_EQ(String(ProtectionLevel::kUnspecified), "unspecified");
  EXPECT_EQ(String(ProtectionLevel::kSoftware), "software");
  EXPECT_EQ(String(ProtectionLevel::kHSM), "hsm");
  EXPECT_EQ(String(static_cast<ProtectionLevel>(3)), "unknown(3)");
  EXPECT_EQ(base::Sprintf("%s/%v", SignatureAlgorithm::kPureEd25519, ProtectionLevel::kHSM),
            "Ed25519/hsm");
}

TEST(Errors, MatchByTypeThroughWraps) {
  base::Error found = NotFound("key not found");
  base::Error wrapped = base::Errorf("failed loading %q: %w", "k", found);
  base::Error joined = base::Join(base::New("other"), wrapped);
  // The same error bare, wrapped once, and wrapped inside a join next to an unrelated error.
  for (const auto& e : {found, wrapped, joined}) {
    EXPECT_TRUE(base::Is(e, ErrNotFound));
    EXPECT_TRUE(base::Is(e, NotFound("another message")));
    EXPECT_FALSE(base::Is(e, ErrNotImplemented));
    EXPECT_FALSE(base::Is(e, ErrAlreadyExists));
  }
  EXPECT_EQ(Msg(wrapped), "failed loading \"k\": key not found");
  EXPECT_NE(base::As<NotFoundError>(wrapped), nullptr);
  EXPECT_EQ(Msg(ErrNotFound), "not found");
  EXPECT_EQ(Msg(ErrNotImplemented), "not implemented");
  EXPECT_EQ(Msg(ErrAlreadyExists), "already exists");
  EXPECT_TRUE(base::Is(base::Errorf("x: %w", NotImplemented("no search")), ErrNotImplemented));
  EXPECT_TRUE(base::Is(AlreadyExists("key exists"), ErrAlreadyExists));
  // A plain error of the same text is not of the type.
  EXPECT_FALSE(base::Is(base::New("not found"), ErrNotFound));

  auto refused = RefusingPasswordPrompter("Enter the password:");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Msg(refused.error()), "password required in non-interactive context");
}

// A stub whose key and signature are never looked at; the test below compares only the pointer.
class FixedSigner final : public keys::Signer {
 public:
  keys::PublicKey Public() const override { return {}; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    return keys::Bytes{1};
  }
};

TEST(AttestSigner, TravelsInTheContext) {
  base::Context bg = base::Background();
  EXPECT_EQ(AttestSignerFromContext(bg), nullptr);
  auto signer = std::make_shared<FixedSigner>();
  base::Context ctx = NewAttestSignerContext(bg, signer);
  EXPECT_EQ(AttestSignerFromContext(ctx), signer);
  auto [child, cancel] = base::WithCancel(ctx);
  // A context derived from the carrying one still yields the signer.
  EXPECT_EQ(AttestSignerFromContext(child), signer);
  cancel();
}

TEST(Registry, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &found] {
      for (int i = 0; i < 200; ++i) {
        Register("concurrent" + std::to_string(t),
                 [](const base::Context&, const Options&)
                     -> base::Result<std::shared_ptr<KeyManager>> { return base::New("x"); });
        // Each thread looks up its neighbour's name, so thread 3 asks for "CONCURRENT0". A miss is
        // legitimate until the neighbour has registered, hence a count and not an assertion.
        if (LoadKeyManagerNewFunc("CONCURRENT" + std::to_string((t + 1) % 4))) ++found;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(LoadKeyManagerNewFunc("concurrent" + std::to_string(t)));
  // At least one hit is certain under any schedule: the thread whose first registration comes last
  // does its lookup after its neighbour's name is already there.
  EXPECT_GT(found.load(), 0);
}

}  // namespace
}  // namespace klev::apiv1

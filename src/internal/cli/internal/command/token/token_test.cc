#include "internal/cli/internal/command/token/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "crypto/tpm/testing/platform.h"

namespace klev::tokencmd {
namespace {

namespace fs = std::filesystem;

class TokenCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tokencmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"LOCALAPPDATA", "PROGRAMDATA"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      fs::create_directories(dir_ / name);
      ::setenv(name, (dir_ / name).c_str(), 1);
    }
  }
  void TearDown() override {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  base::Error Run(std::vector<std::string> args, std::string* out = nullptr) {
    auto cmd = New();
    std::ostringstream o;
    cmd->SetOut(&o);
    auto err = cmd->Execute(base::Background(), args);
    if (out) *out = o.str();
    return err;
  }
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  tpmtest::NoPlatformTPM noTPM_;
};

TEST_F(TokenCommandTest, PasswordAndPasswordFileAreIncompatible) {
  std::string out;
  auto err = Run({"--kms", "kms:backend=softkms", "--att",
                  "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=abc;ott=x",
                  "--team-id", "t1", "--ca-url", "https://ca.example.com", "--fingerprint", "ab",
                  "--provisioner", "p", "--api-url", "https://api.example.com", "--password",
                  "pw-secret", "--password-file", (dir_ / "pw").string()},
                 &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "flags --password, --password-file are incompatible");
  EXPECT_EQ(out, "");
}

TEST_F(TokenCommandTest, WithoutATPMOrCloudTheIdentityTokenIsRequired) {
  std::string out;
  auto err = Run({"--attestation-ca-url", "https://att.example.com/1.0", "--attestation-ca-slug",
                  "acme"},
                 &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed constructing the attester KMS URI: flag --identity-token is required");
  EXPECT_EQ(out, "");
}

TEST_F(TokenCommandTest, FlagsInOrder) {
  auto cmd = New();
  std::vector<std::string> names;
  cmd->Flags().VisitAll([&](const auto& f) { names.push_back(f.name); });
  std::vector<std::string> want = {
      "agent-path", "kms", "att", "config", "cloud", "skip-cloud", "team", "team-id", "host-id",
      "ca-url", "fingerprint", "provisioner", "password", "password-file", "api-url",
      "attestation-ca-url", "attestation-ca-slug", "tpm-device", "tpm-storage-directory",
      "x5c-cert", "x5c-key", "permanent-identifier", "identity-token"};
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace klev::tokencmd

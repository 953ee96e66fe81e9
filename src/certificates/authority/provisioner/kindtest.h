// Shared pieces of the provisioner kinds' tests: a CA configuration, token
// claims, tokens signed by PyJWT from key files, and shell steps for the
// openssl and ssh-keygen tools that make the credentials.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/claims_testing.h"
#include "certificates/errs/errors.h"
#include "crypto/x509/testing.h"
#include "internal/testenv/paths.h"

namespace klev::provisioner::kindtest {

using nlohmann::json;

inline constexpr const char* kCA = "https://ca.example.com/1.0/";

inline std::string Aud(const std::string& path, const std::string& fragment = "") {
  return std::string(kCA) + path + (fragment.empty() ? "" : "#" + fragment);
}

inline Claims Global(bool sshCA = true) {
  return TestGlobalClaims(sshCA, std::chrono::hours(72), std::chrono::hours(48));
}

inline Config TestConfig(bool sshCA = true) {
  Config c;
  c.Claims = Global(sshCA);
  c.Audiences.Sign = {Aud("sign")};
  c.Audiences.Renew = {Aud("renew")};
  c.Audiences.Revoke = {Aud("revoke")};
  c.Audiences.SSHSign = {Aud("ssh/sign")};
  c.Audiences.SSHRevoke = {Aud("ssh/revoke")};
  c.Audiences.SSHRenew = {Aud("ssh/renew")};
  c.Audiences.SSHRekey = {Aud("ssh/rekey")};
  return c;
}

inline int64_t NowUnix(int64_t offset = 0) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset;
}

// Registered claims valid for five minutes.
inline json TokenClaims(const std::string& iss, const std::string& sub, const std::string& aud) {
  return {{"iss", iss}, {"sub", sub}, {"aud", aud}, {"jti", "token-1"},
          {"iat", NowUnix()}, {"nbf", NowUnix()}, {"exp", NowUnix(300)}};
}

// The claims with members replaced; a null value removes the member.
inline json With(json claims, const json& patch) {
  for (auto& [k, v] : patch.items()) {
    if (v.is_null())
      claims.erase(k);
    else
      claims[k] = v;
  }
  return claims;
}

// Expired by the given number of seconds.
inline json Expired(json claims, int64_t seconds) {
  return With(std::move(claims),
              {{"exp", NowUnix(-seconds)}, {"iat", NowUnix(-600)}, {"nbf", NowUnix(-600)}});
}

// Runs a shell command in dir; fails the test on a non-zero exit.
inline void Sh(const x509::testing::TempDir& dir, const std::string& cmd) {
  auto r = x509::testing::RunCommand("cd " + dir.path().string() + " && " + cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
}

// Signs each request ({"key", "alg", "claims", "headers", "x5c"}, key and
// certificate files relative to dir) with PyJWT; tokens in request order.
inline std::vector<std::string> SignTokens(const x509::testing::TempDir& dir, const json& reqs) {
  auto in = dir.Write("tokens-req.json", json({{"tokens", reqs}}).dump());
  auto r = x509::testing::RunCommand("cd " + dir.path().string() +
                                     (std::string(" && /usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/certificates/authority/provisioner/testdata/" + "sign_jwt.py < ") +
                                     in.string());
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> out;
  json j = json::parse(r.output, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& t : j["tokens"]) out.push_back(t.get<std::string>());
  return out;
}

inline int Status(const base::Error& err) {
  const auto* e = base::As<errs::Error>(err);
  return e ? e->StatusCode() : 0;
}

inline std::string PublicMessage(const base::Error& err) {
  const auto* e = base::As<errs::Error>(err);
  return e ? e->PublicMessage() : std::string();
}

template <class T>
bool Is(const SignOptionPtr& o) {
  return dynamic_cast<const T*>(o.get()) != nullptr;
}

// The dynamic type names of an option list, for comparing kinds and order.
inline std::vector<std::string> Kinds(const std::vector<SignOptionPtr>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) {
    const SignOption& ref = *o;
    out.push_back(typeid(ref).name());
  }
  return out;
}

template <class T>
std::string Kind() {
  return typeid(T).name();
}

}  // namespace klev::provisioner::kindtest

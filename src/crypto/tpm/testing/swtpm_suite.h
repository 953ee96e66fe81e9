// A test fixture whose suite shares one software TPM: started before the
// suite's first test and stopped after its last, since starting swtpm (and
// manufacturing its EK certificates) is most of a TPM test's time. Tests
// reach it as swtpm_; suites run one after the other, so the fixtures of a
// program that share the template's arguments share the pointer, never a
// TPM.
//
//   class KeysTest : public tpmtest::SwtpmSuite<> { ... swtpm_->TCTI() ... };
//   class RouteTest : public tpmtest::SwtpmSuite<::testing::TestWithParam<Route>, false> {};
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "crypto/tpm/testing/swtpm.h"

namespace klev::tpmtest {

template <class Base = ::testing::Test, bool kEKCertificates = true>
class SwtpmSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    auto tpm = Swtpm::Start({.ekCertificates = kEKCertificates});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
  }
  static void TearDownTestSuite() {
    delete swtpm_;
    swtpm_ = nullptr;
  }

  static inline Swtpm* swtpm_ = nullptr;
};

}  // namespace klev::tpmtest

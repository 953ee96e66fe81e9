/*
 * Checks the registry against real files: every test gets a fresh temporary folder with one root
 * per hive and names its own effective user as the trusted owner. The tests reach keys through
 * CreateKey and OpenKey, then inspect or tamper with the JSON file behind a key. That pins the
 * path rule as well: SOFTWARE\Kestrilon in the user hive lives in user/software/kestrilon.json,
 * lowercased, with one folder per leading component.
 */
#include "internal/platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"

namespace klev::registry {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-registry-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array;
    // dir_ keeps its own copy of the result.
    dir_ = mkdtemp(tmpl);
    reg_ = Registry::New({dir_ / "machine", dir_ / "user", geteuid()});
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::shared_ptr<Registry> reg_;
};

TEST_F(RegistryTest, TypedValuesWithoutLetterCase) {
  // Has to run before CreateKey below, while the key still has no file.
  EXPECT_TRUE(base::Is(reg_->OpenKey(Hive::kCurrentUser, "SOFTWARE\\Kestrilon", kQueryValue).error(),
                       ErrFileNotFound));
  auto key = reg_->CreateKey(Hive::kCurrentUser, "SOFTWARE\\Kestrilon", kSetValue | kQueryValue);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  ASSERT_FALSE(key->SetStringValue("Theme", "dark"));
  ASSERT_FALSE(key->SetExpandStringValue("Path", "%HOME%/x"));
  ASSERT_FALSE(key->SetIntegerValue("Level", 7));
  ASSERT_FALSE(key->SetStringValue("theme", "light"));  // the same value

  auto reader = reg_->OpenKey(Hive::kCurrentUser, "software\\KESTRILON", kQueryValue);
  ASSERT_TRUE(reader.ok());
  auto theme = reader->GetStringValue("THEME");
  ASSERT_TRUE(theme.ok());
  EXPECT_EQ(theme->text, "light");
  EXPECT_EQ(theme->type, ValueType::kString);
  auto path = reader->GetStringValue("path");
  EXPECT_EQ(path->text, "%HOME%/x");  // taken literally
  EXPECT_EQ(path->type, ValueType::kExpandString);
  EXPECT_EQ(reader->GetIntegerValue("level")->number, 7u);
  // A value of the wrong type must fail differently from an absent one, or callers would mistake a
  // mistyped setting for an unset one.
  auto wrong = reader->GetStringValue("Level");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error(), ErrFileNotFound);
  EXPECT_TRUE(base::Is(reader->GetStringValue("Missing").error(), ErrFileNotFound));
  EXPECT_TRUE(base::Is(reader->GetStringValue("Missing").error(),
                       base::MakeError<SystemError>(kErrorFileNotFound)));
  // A key opened for reading cannot write.
  EXPECT_TRUE(base::Is(reader->SetStringValue("x", "y"), ErrAccessDenied));

  // The reader was opened before this deletion and still has to report the value as gone, so an
  // open key may not answer from a copy taken at opening.
  ASSERT_FALSE(key->DeleteValue("THEME"));
  EXPECT_TRUE(base::Is(key->DeleteValue("Theme"), ErrFileNotFound));
  EXPECT_TRUE(base::Is(reader->GetStringValue("Theme").error(), ErrFileNotFound));

  struct stat st{};
  ASSERT_EQ(stat((dir_ / "user/software/kestrilon.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "user/software").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, BadPathsAndFiles) {
  // In order: an empty path, an empty middle component, a parent component, a forward slash and a
  // trailing dot component.
  for (const char* path : {"", "a\\\\b", "..\\x", "a/b", "a\\."}) {
    SCOPED_TRACE(path);
    auto key = reg_->CreateKey(Hive::kCurrentUser, path, kSetValue);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(base::Is(key.error(), base::MakeError<SystemError>(kErrorInvalidParameter)));
  }
  // No CreateKey has succeeded in this test, so the hive folder is made by hand.
  fs::create_directories(dir_ / "user");
  // Well-formed JSON whose name is a number: the shape is checked, not just the syntax.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "user/broken.json", R"({"values":[{"name":1}]})", 0600));
  auto broken = reg_->OpenKey(Hive::kCurrentUser, "Broken", kQueryValue);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(base::Is(broken.error(), base::MakeError<SystemError>(kErrorInvalidData)));
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "user/broken.json", "not json", 0600));
  EXPECT_FALSE(reg_->OpenKey(Hive::kCurrentUser, "Broken", kQueryValue).ok());
}

TEST_F(RegistryTest, MachineHiveTrustsOnlyItsOwner) {
  auto key = reg_->CreateKey(Hive::kLocalMachine, "SOFTWARE\\Policies\\Kestrilon", kSetValue);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  ASSERT_FALSE(key->SetStringValue("TeamSlug", "team"));
  fs::path file = dir_ / "machine/software/policies/kestrilon.json";
  EXPECT_TRUE(reg_->OpenKey(Hive::kLocalMachine, "SOFTWARE\\Policies\\Kestrilon", kQueryValue).ok());

  // Writable by the group: refused.
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);
  EXPECT_TRUE(base::Is(
      reg_->OpenKey(Hive::kLocalMachine, "SOFTWARE\\Policies\\Kestrilon", kQueryValue).error(),
      ErrAccessDenied));
  // Back to an accepted mode, so that the next two refusals can come from the owner and the link
  // alone.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  // Owned by someone other than the trusted owner: refused.
  auto other = Registry::New({dir_ / "machine", dir_ / "user", geteuid() + 1});
  EXPECT_TRUE(base::Is(
      other->OpenKey(Hive::kLocalMachine, "SOFTWARE\\Policies\\Kestrilon", kQueryValue).error(),
      ErrAccessDenied));
  // A symbolic link is not followed.
  fs::create_symlink(file, dir_ / "machine/link.json");
  EXPECT_TRUE(base::Is(reg_->OpenKey(Hive::kLocalMachine, "Link", kQueryValue).error(),
                       ErrAccessDenied));
}

}  // namespace
}  // namespace klev::registry

// The records file in a temporary folder: its exact text against a golden
// file and Python's JSON reader, the replacing and superseding rules, the
// malformed and unreadable files, and the atomic replacement.
#include "internal/platform/softwarekeys/softwarekeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/time.h"
#include "internal/platform/platform_testing.h"
#include "internal/testenv/paths.h"

namespace klev::softwarekeys {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr const char* kProvider = "Microsoft Software Key Storage Provider";
constexpr const char* kSID = "S-1-5-21-1004336348-1177238915-682003330-1001";

// A text that does not parse fails the test but not the helper: it returns the epoch, which the
// records' code takes for "not set".
base::Time At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : base::Time{};
}

// A failed read is recorded and gives an empty string, so the caller's comparison still runs and
// fails with its own message.
std::string Read(const fs::path& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

// Endpoint and container share one name and Owner stays empty, so two calls with the same
// container give records of equal Identity, whatever their times.
Key Machine(std::string container, std::string_view at = "2026-12-15T10:00:00Z") {
  return {.Endpoint = container, .Provider = kProvider, .Container = container, .Store = "My",
          .StoreLocation = "machine", .CreatedAt = At(at)};
}

// Shows order and ownership at once: an owned record reads as "a@<SID>", one without owner as "a".
std::vector<std::string> Containers(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.Container + (k.Owner.empty() ? "" : "@" + k.Owner));
  return out;
}

// Directory iteration has no set order, so the names are sorted. The records file's name is a
// prefix of the names of the files set aside, which puts it first; the tests that index the result
// rely on that.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The first record has the characters that need escaping and whole seconds, the second an owner
// and a fraction with trailing zeros, the third empty members and a single nanosecond. The two
// without an owner also cover the omitted "owner" member.
std::vector<Key> GoldenKeys() {
  return {
      {.Endpoint = "corp<wifi> & co", .Provider = kProvider, .Container = "corp-wifi",
       .Store = "My", .StoreLocation = "machine", .CreatedAt = At("2026-12-15T19:20:30Z")},
      {.Endpoint = "vpn", .Provider = kProvider, .Container = "vpn", .Store = "My",
       .StoreLocation = "user", .Owner = kSID,
       .CreatedAt = At("2026-12-15T19:20:30.123456700Z")},
      {.Container = "tiny", .CreatedAt = At("2026-12-15T19:20:30.000000001Z")},
  };
}

TEST(SoftwareKeysTest, FileTextMatchesGoldenAndReadsBack) {
  TempDir dir;
  // Neither "state" nor "klev" exists yet, so the write has to create both levels.
  fs::path state = fs::path(dir.path()) / "state" / "klev";
  ASSERT_TRUE(Replace(state, GoldenKeys()).ok());

  fs::path file = state / kFileName;
  EXPECT_EQ(Read(file), Read(fs::path(TESTDATA) / "software-keys.golden.json"));
  // A second JSON reader checks that the escaped text is valid to others too, not just to the code
  // that wrote it.
  auto parsed = platform::testing::Run({"python3", "-m", "json.tool", file.string()});
  EXPECT_TRUE(parsed.Exited0());
  EXPECT_NE(parsed.out.find("\"owner\": \"" + std::string(kSID) + "\""), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the folder must be 0755, with 077 it must be 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  auto back = Load(state);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Key's equality covers CreatedAt, so this also fails if the file loses a single nanosecond.
  EXPECT_EQ(*back, GoldenKeys());
}

// These cases go through Unmarshal, which fails on the first record that does not read. A null
// element is no such failure: it counts as a record with every member unset, so it yields a
// default Key instead of being dropped.
TEST(SoftwareKeysTest, ReadingIsLenient) {
  struct Case {
    std::string name, text;
    std::vector<Key> want;
  } cases[] = {
      {"null", "null", {}},
      {"empty list", "[]", {}},
      {"null element and members",
       R"([null, {"container": "a", "owner": null, "created_at": null}])",
       {Key{}, Key{.Container = "a"}}},
      {"unknown and missing members, any letter case",
       R"([{"CONTAINER": "b", "Store_Location": "user", "colour": 3}])",
       {Key{.Container = "b", .StoreLocation = "user"}}},
      {"the zero time", R"([{"container": "c", "created_at": "0001-01-01T00:00:00Z"}])",
       {Key{.Container = "c"}}},
  };
  for (const auto& c : cases) {
    auto keys = Unmarshal(c.text);
    ASSERT_TRUE(keys.ok()) << c.name << ": " << keys.error().Message();
    EXPECT_EQ(*keys, c.want) << c.name;
  }
  // Each text fails at a different step: a member of the wrong type, a top level that is no list,
  // an element that is no object, a time that does not parse, and a list cut off before its
  // closing bracket.
  for (const char* bad : {"[{\"container\": 7}]", "{}", "[1]", "[{\"created_at\": \"yesterday\"}]",
                          "[{\"container\": \"a\"}"}) {
    EXPECT_FALSE(Unmarshal(bad).ok()) << bad;
  }
}

TEST(SoftwareKeysTest, LoadAndRemoveOfMissingFiles) {
  TempDir dir;
  auto none = Load(dir.Path("missing"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An empty folder is answered before any path is built; otherwise the bare file name would refer
  // to the working directory. Remove does the same below.
  auto empty = Load("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Remove(dir.path()).ok());
  EXPECT_TRUE(Remove("").ok());

  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before Load reads it.
  std::ofstream(dir.Path(kFileName)) << "null";
  auto null = Load(dir.path());
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
}

TEST(SoftwareKeysTest, AddReplacesSupersedesAndAppends) {
  TempDir dir;
  ASSERT_TRUE(Add(dir.path(), Machine("a")).ok());
  ASSERT_TRUE(Add(dir.path(), Machine("b")).ok());
  ASSERT_TRUE(Add(dir.path(), Machine("c")).ok());

  // The same key again: in place, with the new time.
  ASSERT_TRUE(Add(dir.path(), Machine("b", "2026-12-15T11:00:00Z")).ok());
  auto keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(Containers(*keys), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*keys)[1].CreatedAt, At("2026-12-15T11:00:00Z"));

  // An owner supersedes the record without one; the converse appends.
  Key owned = Machine("a");
  // Only the owner differs from the stored "a", so the identities differ and the match comes from
  // the rule for a prior record without owner.
  owned.Owner = kSID;
  ASSERT_TRUE(Add(dir.path(), owned).ok());
  ASSERT_TRUE(Add(dir.path(), Machine("a", "2026-12-15T12:00:00Z")).ok());
  keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(Containers(*keys), (std::vector<std::string>{"a@" + std::string(kSID), "b", "c", "a"}));

  // Both "a" records match an owned one: they collapse at the first's place.
  ASSERT_TRUE(Add(dir.path(), owned).ok());
  // The owned record matches by identity and the last "a" by the owner rule. The first match takes
  // the new record, the second is dropped, so four records become three.
  keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(Containers(*keys), (std::vector<std::string>{"a@" + std::string(kSID), "b", "c"}));

  // Another location or provider is another key.
  Key user = Machine("b");
  user.StoreLocation = "user";
  ASSERT_TRUE(Add(dir.path(), user).ok());
  keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  // The four are the owned "a", the machine "b", "c" and the user "b".
  EXPECT_EQ(keys->size(), 4u);
}

TEST(SoftwareKeysTest, AddSetsTimeAndChecksArguments) {
  TempDir dir;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Add(fs::path(dir.path()) / "new" / "folder", Key{.Container = "x"}).ok());
  auto keys = Load(fs::path(dir.path()) / "new" / "folder");
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  // This holds only because the file keeps the fraction of the second: a time cut to whole seconds
  // would read back as earlier than "before".
  EXPECT_GE((*keys)[0].CreatedAt, before);
  EXPECT_LE((*keys)[0].CreatedAt, std::chrono::system_clock::now() + std::chrono::minutes(1));

  EXPECT_EQ(Add("", Machine("a")).Message(), "no state directory to record the software key in");
  EXPECT_EQ(Add(dir.path(), Key{.Provider = kProvider}).Message(),
            "a software key record needs a container");
  EXPECT_EQ(Replace("", {Machine("a")}).Message(),
            "no state directory to record the software keys in");
}

TEST(SoftwareKeysTest, MalformedFileIsMovedAsideAndUnreadableFileKept) {
  TempDir dir;
  fs::copy_file(fs::path(TESTDATA) / "software-keys.malformed.json", dir.Path(kFileName));
  auto load = Load(dir.path());
  ASSERT_FALSE(load.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(load.error().Message().rfind("failed parsing \"" + dir.Path(kFileName) + "\": ", 0),
            0u)
      << load.error().Message();

  ASSERT_TRUE(Add(dir.path(), Machine("new")).ok());
  auto keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(Containers(*keys), (std::vector<std::string>{"new"}));
  auto entries = Entries(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], kFileName);
  EXPECT_EQ(entries[1].rfind(std::string(kFileName) + ".corrupt-", 0), 0u) << entries[1];
  // The file is renamed, not rewritten, so its bytes must be unchanged.
  EXPECT_EQ(Read(fs::path(dir.path()) / entries[1]), "this is [not json");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir.path()) / entries[1]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that cannot be read at all (a folder in its place) is kept.
  TempDir other;
  // Reading a folder fails with an error other than "does not exist". Add treats that as
  // unreadable, not malformed, and returns before it renames or writes anything.
  fs::create_directory(other.Path(kFileName));
  auto err = Add(other.path(), Machine("new"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed reading \"" + other.Path(kFileName) + "\": ", 0), 0u)
      << err.Message();
  EXPECT_TRUE(fs::is_directory(other.Path(kFileName)));
  EXPECT_EQ(Entries(other.path()), (std::vector<std::string>{kFileName}));
}

// One record that does not read (a date past the clock's range, a member
// of the wrong type) is set aside alone, as the file held it: the others
// stay in the file for the reset, whichever write comes next.
TEST(SoftwareKeysTest, RecordsThatDoNotReadAreSetAsideAlone) {
  // "b" is well-formed JSON and fails only on its date; "d" fails on the number in "container".
  // They stand between and after good records, which shows that reading goes on past a failure.
  const std::string file = R"([
  {"endpoint": "a", "provider": "p", "container": "a", "store": "My", "store_location": "machine", "created_at": "2026-12-15T10:00:00Z"},
  {"endpoint": "b", "provider": "p", "container": "b", "store": "My", "store_location": "machine", "created_at": "9999-12-31T00:00:00Z"},
  {"endpoint": "c", "provider": "p", "container": "c", "store": "My", "store_location": "user", "created_at": "2026-12-15T10:00:00Z"},
  {"endpoint": "d", "container": 7}
])";
  struct Case {
    std::string name;
    std::function<base::Error(const fs::path&)> write;
    std::vector<std::string> live;  // empty: no live file
  } cases[] = {
      {"add", [](const fs::path& d) { return Add(d, Machine("new")); }, {"a", "c", "new"}},
      {"replace", [](const fs::path& d) { return Replace(d, {Machine("c")}); }, {"c"}},
      {"remove", [](const fs::path& d) { return Remove(d); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.Path(kFileName)) << file;
    // Unmarshal refuses the whole text for one such record, while Load below returns the other
    // two.
    EXPECT_FALSE(Unmarshal(file).ok());

    auto loaded = Load(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(Containers(*loaded), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Read(dir.Path(kFileName)), file);  // reading changes nothing

    // An Error is true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
    ASSERT_FALSE(c.write(dir.path()));
    auto entries = Entries(dir.path());
    std::string aside;
    for (const auto& e : entries)
      if (e.starts_with(std::string(kFileName) + ".rejected-")) aside = dir.Path(e);
    ASSERT_FALSE(aside.empty()) << ::testing::PrintToString(entries);
    // Remove leaves only the file set aside; the other writes leave that one and the new records
    // file.
    EXPECT_EQ(entries.size(), c.live.empty() ? 1u : 2u) << ::testing::PrintToString(entries);
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto kept = nlohmann::ordered_json::parse(Read(aside));
    ASSERT_EQ(kept.size(), 2u) << kept.dump();
    // The ordered JSON type keeps members as the file had them; the default one would sort them by
    // name and this comparison would fail.
    EXPECT_EQ(kept[0].dump(),
              R"({"endpoint":"b","provider":"p","container":"b","store":"My","store_location":"machine","created_at":"9999-12-31T00:00:00Z"})");
    EXPECT_EQ(kept[1].dump(), R"({"endpoint":"d","container":7})");

    if (c.live.empty()) {
      EXPECT_FALSE(fs::exists(dir.Path(kFileName)));
      continue;
    }
    auto now = Load(dir.path());
    ASSERT_TRUE(now.ok()) << now.error().Message();
    EXPECT_EQ(Containers(*now), c.live);
    // Once aside, the records are not kept a second time.
    ASSERT_FALSE(Add(dir.path(), Machine("more")));
    // The rewritten file holds only records that read, so this Add finds nothing to set aside and
    // the count stays at two.
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
  }
}

TEST(SoftwareKeysTest, ReplaceRewritesOrRemoves) {
  TempDir dir;
  ASSERT_TRUE(Replace(dir.path(), {Machine("a"), Machine("b")}).ok());
  ASSERT_TRUE(Replace(dir.path(), {Machine("c")}).ok());
  auto keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(Containers(*keys), (std::vector<std::string>{"c"}));
  // Replace passes an empty list to Remove before it takes the records lock. Remove takes the same
  // non-recursive mutex, so calling it with the lock held would deadlock.
  ASSERT_TRUE(Replace(dir.path(), {}).ok());
  EXPECT_FALSE(fs::exists(dir.Path(kFileName)));
}

TEST(SoftwareKeysTest, FailedReplacementKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  // A non-empty folder under the file's name: the rename fails.
  fs::create_directory(dir.Path(kFileName));
  std::ofstream(dir.Path(kFileName) + "/keep") << "old";
  // The load that looks for rejected records fails on the folder too, but Replace ignores that
  // error, so the write goes on as far as the rename.
  auto err = Replace(dir.path(), {Machine("a")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed replacing \"" + dir.Path(kFileName) + "\": ", 0), 0u)
      << err.Message();
  // The rename failed before the temporary was marked as committed, so it is deleted when its
  // owner goes out of scope.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{kFileName}));
  EXPECT_EQ(Read(dir.Path(kFileName) + "/keep"), "old");

  // A file where the folder should be: nothing can be created.
  std::ofstream(dir.Path("plain")) << "x";
  // Creating "plain" reports that it exists, which is accepted for any kind of file; the failure
  // comes one level down, when "sub" is created under a regular file.
  err = Replace(dir.Path("plain") + "/sub", {Machine("a")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed creating \"" + dir.Path("plain") + "/sub\": ", 0), 0u)
      << err.Message();
}

TEST(SoftwareKeysTest, ConcurrentAddsKeepEveryRecord) {
  TempDir dir;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(Add(dir.path(), Machine("k" + std::to_string(t) + "-" + std::to_string(i))).ok());
      }
    });
  }
  // Destroying the threads joins them, so every Add has finished before the file is read.
  threads.clear();
  auto keys = Load(dir.path());
  ASSERT_TRUE(keys.ok());
  // Eight threads with ten distinct containers each make 80 records, none superseding another.
  // Without the lock around load and write, two threads could start from the same list and the
  // later write would drop the other's record.
  EXPECT_EQ(keys->size(), 80u);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{kFileName}));
}

}  // namespace
}  // namespace klev::softwarekeys

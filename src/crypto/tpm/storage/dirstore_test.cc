/*
 * Exercises the store on real files, each test in its own temporary folder. Many cases look past
 * the store at the paths, modes and bytes it leaves, or put files, links and folders there by hand
 * to see how it copes. A second store object on the same folder stands for another program. Where
 * that is not enough, forked children give up their rights, are killed in the middle of their work
 * or race for one name, and the parent judges them by their exit status. A set base::Error
 * converts to true, so ASSERT_FALSE around a change means that it succeeded.
 */
#include "crypto/tpm/storage/dirstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"
#include "crypto/tpm/storage/testcerts.h"

namespace klev::storage {
namespace {

namespace fs = std::filesystem;
using testing::DER;
using testing::MakeCertificate;

// Gives each test a fresh root_ with the store's folder dir_ below it. dir_ is not created, so a
// test starts without a base folder, and what appears beside it shows whether anything leaves the
// store.
class DirstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dirstore-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "tpm";
  }
  void TearDown() override {
    std::error_code ec;
    // Opens up root_ itself, so that its entries can be removed. The error_code overloads keep a
    // failed cleanup from throwing.
    fs::permissions(root_, fs::perms::all, ec);
    fs::remove_all(root_, ec);
  }
  std::string Read(const fs::path& p) {
    auto s = base::ReadFile(p);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : "";
  }
  // Writes around the store and in place, so an existing file keeps its inode. The test that
  // overwrites a record this way switches the cache off.
  void Write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static Key WebKey() {
    return Key{.Name = "web",
               .Data = {1, 2, 3},
               .AttestedBy = "ak1",
               .CreatedAt = base::FromCivil(2024, 5, 6, 7, 8, 9, 120000000)};
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(DirstoreTest, MissingFolderListsNothingUntilTheFirstAdd) {
  auto store = NewDirstore(dir_);
  EXPECT_EQ(store->CacheSize(), 0x100000u);
  EXPECT_EQ(NewDirstore(dir_, {WithCacheSize(0)})->CacheSize(), 0u);
  auto keys = store->ListKeys();
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_TRUE(keys->empty());
  auto aks = store->ListAKs();
  ASSERT_TRUE(aks.ok());
  EXPECT_TRUE(aks->empty());
  EXPECT_TRUE(store->ListKeyNames().empty());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(store->Load());
  EXPECT_FALSE(store->Persist());

  ::umask(0);  // the modes must not come from the umask
  ASSERT_FALSE(store->AddKey(WebKey()));
  ::umask(022);
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "key-web.tpmobj").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(store->AddKey(Key{.Name = "team/web"}));
  EXPECT_EQ(fs::status(dir_ / "key-team").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "key-team" / "web.tpmobj").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DirstoreTest, RecordFilesByteForByte) {
  auto store = NewDirstore(dir_);
  Key key = WebKey();
  ASSERT_FALSE(store->AddKey(key));
  // The three bytes 1, 2, 3 are "AQID" in base64, and 120 ms are written as .12, without trailing
  // zeros.
  EXPECT_EQ(Read(dir_ / "key-web.tpmobj"),
            R"({"name":"web","type":"KEY","data":"AQID","attestedBy":"ak1","chain":null,)"
            R"("createdAt":"2024-05-06T07:08:09.12Z"})");

  // Escapes, invalid UTF-8, an empty AttestedBy, whole seconds, the flag.
  Key odd{.Name = "a<b>&c\"\\\n\x01\xff\xe2\x80\xa8z\xc3\xa9",
          .CreatedAt = base::FromCivil(2024, 1, 2, 3, 4, 5, 0),
          .MachineKey = true};
  // The lone byte 0xff becomes U+FFFD and the line separator U+2028 is escaped, while valid UTF-8
  // such as the last letter passes through unchanged. machineKey appears here because it is true;
  // the record above, where it is not set, has no such member.
  auto text = MarshalKey(odd);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"name\":\"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\u0001\\ufffd\\u2028z\xc3\xa9\","
            "\"type\":\"KEY\",\"data\":null,\"attestedBy\":\"\",\"chain\":null,"
            "\"createdAt\":\"2024-01-02T03:04:05Z\",\"machineKey\":true}");

  AK ak{.Name = "ak1", .Data = {0xff}};
  auto akText = MarshalAK(ak);
  ASSERT_TRUE(akText.ok());
  EXPECT_EQ(*akText,
            R"({"name":"ak1","type":"AK","data":"/w==","chain":null,)"
            R"("createdAt":"0001-01-01T00:00:00Z"})");
  auto back = UnmarshalAK(*akText);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->CreatedAt, base::Time{});
}

TEST_F(DirstoreTest, RoundTripWithChain) {
  auto store = NewDirstore(dir_);
  Key key = WebKey();
  key.Chain = {MakeCertificate("leaf", 1), MakeCertificate("issuer", 2)};
  key.MachineKey = true;
  ASSERT_FALSE(store->AddKey(key));
  // The second store has no cache and did not write the record, so what it returns must come from
  // the file.
  for (auto s : {store, NewDirstore(dir_, {WithCacheSize(0)})}) {
    auto got = s->GetKey("web");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Name, "web");
    EXPECT_EQ(got->Data, key.Data);
    EXPECT_EQ(got->AttestedBy, "ak1");
    EXPECT_EQ(got->CreatedAt, key.CreatedAt);
    EXPECT_TRUE(got->MachineKey);
    ASSERT_EQ(got->Chain.size(), 2u);
    EXPECT_EQ(DER(got->Chain[0]), DER(key.Chain[0]));
    EXPECT_EQ(DER(got->Chain[1]), DER(key.Chain[1]));
  }
  std::string text = Read(dir_ / "key-web.tpmobj");
  EXPECT_NE(text.find("\"type\":\"KEY\""), std::string::npos);
  EXPECT_NE(text.find("\"machineKey\":true}"), std::string::npos);
}

TEST_F(DirstoreTest, ExistsNotFoundAndLayout) {
  auto store = NewDirstore(dir_);
  ASSERT_FALSE(store->AddKey(WebKey()));
  std::string before = Read(dir_ / "key-web.tpmobj");
  Key other = WebKey();
  other.Data = {9};
  // An add that finds the name taken must leave the file as it was.
  EXPECT_TRUE(base::Is(store->AddKey(other), ErrExists));
  EXPECT_EQ(Read(dir_ / "key-web.tpmobj"), before);
  EXPECT_TRUE(base::Is(store->UpdateKey(Key{.Name = "nope"}), ErrNotFound));
  EXPECT_TRUE(base::Is(store->DeleteKey("nope"), ErrNotFound));
  EXPECT_TRUE(base::Is(store->GetKey("nope").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store->GetAK("web").error(), ErrNotFound));
  ASSERT_FALSE(store->UpdateKey(other));
  EXPECT_EQ(store->GetKey("web")->Data, Bytes{9});

  // A name with "/" becomes folders; the listed name reads back.
  ASSERT_FALSE(store->AddKey(Key{.Name = "team/web"}));
  ASSERT_FALSE(store->AddKey(Key{.Name = "team/deep/x"}));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "key-team" / "web.tpmobj"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "key-team" / "deep" / "x.tpmobj"));
  // The order is that of the walk: key-team sorts before key-web.tpmobj, and inside it deep before
  // web.tpmobj.
  EXPECT_EQ(store->ListKeyNames(), (std::vector<std::string>{"team/deep/x", "team/web", "web"}));
  for (const std::string& name : store->ListKeyNames()) EXPECT_TRUE(store->GetKey(name).ok());

  // A key and an AK of one name are two files and never mix.
  ASSERT_FALSE(store->AddAK(AK{.Name = "web"}));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "ak-web.tpmobj"));
  EXPECT_EQ(store->ListAKNames(), std::vector<std::string>{"web"});
  EXPECT_EQ(store->ListKeys()->size(), 3u);
  EXPECT_EQ(store->ListAKs()->size(), 1u);

  // Files without the exact extension are not records.
  Write(dir_ / "key-web.json", "{}");
  Write(dir_ / "key-web.tpmobj.bak", "{}");
  // The extension is what follows the last dot, here .tmp-1234, so a leftover temporary file is
  // not taken for a record.
  Write(dir_ / ".key-x.tpmobj.tmp-1234", "{}");
  EXPECT_EQ(store->ListKeyNames().size(), 3u);
  EXPECT_TRUE(store->ListKeys().ok());

  // Removes deep, which is now empty, but not key-team, which still holds web.tpmobj.
  ASSERT_FALSE(store->DeleteKey("team/deep/x"));
  EXPECT_FALSE(fs::exists(dir_ / "key-team" / "deep"));
  ASSERT_FALSE(store->DeleteKey("team/web"));
  EXPECT_FALSE(fs::exists(dir_ / "key-team"));
  ASSERT_FALSE(store->DeleteKey("web"));
  ASSERT_FALSE(store->DeleteAK("web"));
  EXPECT_TRUE(fs::is_directory(dir_));  // the base folder stays

  // A folder where a record's file would be.
  fs::create_directories(dir_ / "key-dir.tpmobj");
  // has sees a folder and reports no record, so erase is never reached.
  EXPECT_TRUE(base::Is(store->DeleteKey("dir"), ErrNotFound));
}

// Each text is put in the file of the key "web" and read through GetKey. Errors are compared by
// their start, so the parser's own wording after it is left open.
TEST_F(DirstoreTest, DecodingRecords) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"NAME":"web","Type":"KEY","DATA":"AQID","attestedby":"a","extra":[1],)"
       R"("CreatedAt":"2024-01-02T03:04:05.5+01:00","MachineKey":true})",
       ""},
      {R"({"name":"web","type":"KEY"})", ""},
      {R"({"name":"web","type":"AK"})",
       "failed unmarshaling key: unexpected serialized data type \"AK\""},
      {R"({"name":"web"})", "failed unmarshaling key: unexpected serialized data type \"\""},
      {R"({"name":"web","type":"KEY","data":"AQI"})",
       "failed unmarshaling key: failed unmarshaling serialized key: member \"data\": illegal "
       "base64 data at input byte 3"},
      {R"({"name":"web","type":"KEY","chain":["AQID"]})",
       "failed unmarshaling key: failed parsing certificate:"},
      {R"({"name":"web","type":"KEY","machineKey":"yes"})",
       "failed unmarshaling key: failed unmarshaling serialized key: member \"machineKey\" is not "
       "a boolean"},
      {R"({"name":7,"type":"KEY"})",
       "failed unmarshaling key: failed unmarshaling serialized key: member \"name\" is not a "
       "string"},
      {R"([1])", "failed unmarshaling key: failed unmarshaling serialized key:"},
      {R"({"name":"web","type":"KEY")", "failed unmarshaling key: parse error"},
      {"", "failed unmarshaling key: parse error"},
  };
  // Overwriting in place keeps the inode, and size and time could match too, so a cache might
  // serve the text of the case before.
  auto store = NewDirstore(dir_, {WithCacheSize(0)});
  for (const Case& c : cases) {
    Write(dir_ / "key-web.tpmobj", c.text);
    auto got = store->GetKey("web");
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(got.error().Message().starts_with(c.error))
          << c.text << "\n  got: " << got.error().Message();
    }
  }
  Write(dir_ / "key-web.tpmobj", cases[0].text);
  auto got = store->GetKey("web");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(got->AttestedBy, "a");
  EXPECT_TRUE(got->MachineKey);
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
  EXPECT_EQ(got->CreatedAt, base::FromCivil(2024, 1, 2, 2, 4, 5, 500000000));
  Write(dir_ / "key-web.tpmobj", cases[1].text);
  EXPECT_EQ(store->GetKey("web")->CreatedAt, base::Time{});  // absent: the zero time
}

TEST_F(DirstoreTest, DamagedRecordFailsTheListingOnly) {
  auto store = NewDirstore(dir_);
  ASSERT_FALSE(store->AddKey(WebKey()));
  ASSERT_FALSE(store->AddKey(Key{.Name = "z"}));
  // An AK record in a key's file. Its name sorts before web and z, so the listing meets it first
  // and stops there.
  Write(dir_ / "key-m.tpmobj", R"({"name":"m","type":"AK"})");
  auto keys = store->ListKeys();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Message(),
            "failed unmarshaling key: decode " + (dir_ / "key-m.tpmobj").string() +
                ": unexpected serialized data type \"AK\"");
  EXPECT_TRUE(store->GetKey("web").ok());
  // Names are taken from the file names without decoding, so the damaged record is listed.
  EXPECT_EQ(store->ListKeyNames(), (std::vector<std::string>{"m", "web", "z"}));
}

TEST_F(DirstoreTest, HostileNamesStayInside) {
  auto store = NewDirstore(dir_);
  ASSERT_FALSE(store->AddKey(Key{.Name = "inside"}));
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "key-link");
  // These cover empty elements, "." and ".." in various places, backslashes and a NUL. The last
  // one needs its length given, because a literal would end at the NUL.
  const std::string names[] = {
      "",     "..",    "../x",  "a/../../x", "/abs", "a//b", "a/", "a/./b", ".",
      "a\\b", "..\\x", std::string("a\0b", 3),
  };
  for (const std::string& name : names) {
    EXPECT_FALSE(store->AddKey(Key{.Name = name}).ok()) << name;
    EXPECT_FALSE(store->AddAK(AK{.Name = name}).ok()) << name;
    EXPECT_FALSE(store->GetKey(name).ok()) << name;
    EXPECT_FALSE(store->DeleteKey(name).ok()) << name;
    EXPECT_FALSE(store->UpdateKey(Key{.Name = name}).ok()) << name;
  }
  auto err = store->AddKey(Key{.Name = "../x"});
  EXPECT_EQ(err.Message(), "failed writing key to disk: invalid name \"../x\": element \"..\" is not allowed");
  // A symbolic link to a folder outside is not followed.
  EXPECT_FALSE(store->AddKey(Key{.Name = "link/x"}).ok());
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  std::vector<std::string> all;
  for (auto& e : fs::recursive_directory_iterator(root_)) all.push_back(e.path().string());
  EXPECT_EQ(all.size(), 4u) << ::testing::PrintToString(all);  // tpm, the record, link, elsewhere
  EXPECT_EQ(store->ListKeyNames(), std::vector<std::string>{"inside"});
}

TEST_F(DirstoreTest, CacheSeesOtherWriters) {
  // Two stores with a cache each, on one folder: b changes files while a still holds the old
  // contents.
  auto a = NewDirstore(dir_);
  auto b = NewDirstore(dir_);
  ASSERT_FALSE(a->AddKey(WebKey()));
  EXPECT_EQ(a->GetKey("web")->Data, (Bytes{1, 2, 3}));  // cached in a
  EXPECT_EQ(b->GetKey("web")->Data, (Bytes{1, 2, 3}));
  Key changed = WebKey();
  changed.Data = {7, 7, 7};  // the same size: the inode tells
  ASSERT_FALSE(b->UpdateKey(changed));
  EXPECT_EQ(a->GetKey("web")->Data, (Bytes{7, 7, 7}));
  ASSERT_FALSE(b->DeleteKey("web"));
  EXPECT_TRUE(base::Is(a->GetKey("web").error(), ErrNotFound));
  EXPECT_TRUE(a->ListKeys()->empty());

  // A small cache still serves every read.
  auto tiny = NewDirstore(dir_, {WithCacheSize(150)});
  // Such a record is 102 bytes of JSON, so a bound of 150 holds one at a time and each new read
  // evicts the one before.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(tiny->AddKey(Key{.Name = "k" + std::to_string(i)}));
  for (int round = 0; round < 2; ++round) EXPECT_EQ(tiny->ListKeys()->size(), 5u);
}

TEST_F(DirstoreTest, UnreadableFolderFailsTheListing) {
  // Root reads any folder, so the listing runs as nobody in a child.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // Needs root, as chown to another user and the setuid below do.
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  // Rights given up cannot be taken back, so a child gives them up and the test process stays
  // root. Each exit code names the step that failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: without root the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    auto store = NewDirstore(dir_);
    if (store->AddKey(Key{.Name = "a"}) || store->AddKey(Key{.Name = "b/c"})) _exit(11);
    if (::chmod((dir_ / "key-b").c_str(), 0) != 0) _exit(12);
    auto keys = store->ListKeys();
    if (keys.ok()) _exit(13);
    if (keys.error().Message() != "failed reading key from store: open " +
                                      (dir_ / "key-b").string() + ": permission denied")
      _exit(14);
    // key-a.tpmobj sorts before key-b, so a is collected before the walk fails.
    if (store->ListKeyNames() != std::vector<std::string>{"a"}) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DirstoreTest, KilledWriterLeavesAWholeRecord) {
  auto store = NewDirstore(dir_, {WithCacheSize(0)});
  Key key = WebKey();
  key.Chain = {MakeCertificate("leaf", 1)};
  ASSERT_FALSE(store->AddKey(key));
  std::mt19937 rng(42);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Key k = key;
      // Writes until killed. The length changes with each update, from 1 to 1 + 255 * 13 = 3316
      // bytes before i wraps to 0, so the old and the new record differ in size.
      for (uint8_t i = 0;; ++i) {
        k.Data.assign(1 + i * 13, i);
        if (store->UpdateKey(k)) _exit(1);
      }
    }
    // Waits 200 to 3199 microseconds, so the kill lands at different points of a write. The fixed
    // seed repeats the same delays.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Ended by the signal, not by _exit(1), so no update had failed before the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own";
    auto got = store->GetKey("web");
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Message();
    ASSERT_TRUE(store->ListKeys().ok());
  }
  // The next write sweeps what the killed writers left (key blobs).
  ASSERT_FALSE(store->UpdateKey(key));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(DirstoreTest, OneOfTwoProcessesAddingOneNameWins) {
  for (int round = 0; round < 10; ++round) {
    std::string name = "race" + std::to_string(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[4];
    for (pid_t& pid : pids) {
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        // Blocks until the last write end is closed and then returns 0 for end of file. The child
        // closed its own copy above, or the wait would never end.
        if (::read(go[0], &c, 1) != 0) _exit(3);
        // No lock is shared between the processes; when several pass the existence check, the link
        // in write picks one winner.
        base::Error err = NewDirstore(dir_)->AddKey(Key{.Name = name, .Data = {1}});
        // 0 is the winner, 1 a lost race and 2 some other error.
        _exit(!err ? 0 : base::Is(err, ErrExists) ? 1 : 2);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // every child starts now
    int winners = 0, losers = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) ++winners;
      if (WEXITSTATUS(status) == 1) ++losers;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, 3);
  }
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().extension(), ".tpmobj") << e.path();
}

}  // namespace
}  // namespace klev::storage

/*
 * Checks the configuration functions against a real file system, with each test that touches files
 * working in its own temporary folder. Most tests start from one valid configuration, change a
 * detail and compare the exact error text, so rewording a message in the implementation breaks
 * them. The cache tests reach the steps of a write through a subclass of the file operations that
 * fails one named step and passes the others on. The name remembered for reloading is shared by
 * the whole process, so the test that expects it to be unset depends on no earlier successful
 * load.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"

namespace klev::config {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal. The result points into the array and is copied into path_ before the array
    // goes out of scope.
    char tmpl[] = "/tmp/klev-config-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The baseline the tests change. Its agent and its endpoint both refer to "ca-1", and its X509
// type is paired with X.509 certificate data, so it breaks no rule. Other tests rely on its
// details: the host id "host-1", the port 9000, the single endpoint at index 0 and the absence of
// key info.
corvane::Configuration Valid() {
  corvane::Configuration c;
  c.set_host_id("host-1");
  auto* ca = c.add_certificate_authorities();
  ca->set_id("ca-1");
  ca->set_url("https://ca.example.com:9000");
  ca->set_fingerprint("abc");
  c.mutable_agent()->set_authority_id("ca-1");
  c.mutable_agent()->set_provisioner("agent");
  auto* e = c.add_endpoints();
  e->set_name("web");
  e->set_authority_id("ca-1");
  e->set_provisioner("x5c");
  e->mutable_certificate_info()->set_type(corvane::X509);
  e->mutable_x509_certificate()->set_common_name("web.example.com");
  return c;
}

// Turns a null error into "", so a case that wants "" is a case that must pass validation.
std::string Message(const base::Error& err) { return err ? err.Message() : ""; }

// Pins the order of the rules as well as their texts. Cases that break two rules at once show
// which is reported: without a host id and without authorities, the host id is named. Moving a
// check in the validation can therefore fail a case even though both checks still exist.
TEST(Validate, RulesInOrder) {
  using Mutate = std::function<void(corvane::Configuration&)>;
  // The first endpoint, which Valid() provides. The cases that use this helper capture it by
  // reference, which holds because they run before the function returns.
  auto ep = [](corvane::Configuration& c) { return c.mutable_endpoints(0); };
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"only host id", [](auto& c) { c.Clear(); c.set_host_id("h"); }, ""},
      {"no host id", [](auto& c) { c.clear_host_id(); }, "hostId cannot be empty"},
      {"no host id before no authorities",
       [](auto& c) { c.clear_host_id(); c.clear_certificate_authorities(); },
       "hostId cannot be empty"},
      {"no authorities", [](auto& c) { c.clear_certificate_authorities(); },
       "certificateAuthorities cannot be empty"},
      {"attestation url alone is an empty agent, no authorities",
       [](auto& c) {
         // Breaks two rules: the authorities are gone while an endpoint still needs them, and the
         // agent counts as empty. The authorities are reported first, and setting the agent's id
         // does not alter that.
         c.clear_certificate_authorities();
         c.mutable_agent()->Clear();
         c.mutable_agent()->set_attestation_url("https://a");
         c.mutable_agent()->set_id("x");
       },
       "certificateAuthorities cannot be empty"},
      {"attestation url alone is an empty agent",
       [](auto& c) {
         // The authorities of Valid() stay in place here, so the check gets past them and reaches
         // the agent, where an attestation URL by itself does not count as content.
         c.mutable_agent()->Clear();
         c.mutable_agent()->set_attestation_url("https://a");
       },
       "agent cannot be empty"},
      {"no agent, no endpoints, no authorities",
       [](auto& c) { c.clear_agent(); c.clear_endpoints(); c.clear_certificate_authorities(); },
       ""},
      {"ca id", [](auto& c) { c.mutable_certificate_authorities(0)->clear_id(); },
       "ca id cannot be empty"},
      {"ca url", [](auto& c) { c.mutable_certificate_authorities(0)->clear_url(); },
       "ca url cannot be empty"},
      {"ca fingerprint", [](auto& c) { c.mutable_certificate_authorities(0)->clear_fingerprint(); },
       "ca fingerprint cannot be empty"},
      {"ca http", [](auto& c) { c.mutable_certificate_authorities(0)->set_url("http://ca"); },
       "ca url is not valid"},
      {"ca HTTPS capitals",
       [](auto& c) { c.mutable_certificate_authorities(0)->set_url("HTTPS://ca.example.com"); }, ""},
      {"ca without host", [](auto& c) { c.mutable_certificate_authorities(0)->set_url("https:///x"); },
       "ca url is not valid"},
      {"ca unparsable", [](auto& c) { c.mutable_certificate_authorities(0)->set_url("https://a b%zz"); },
       "ca url is not valid"},
      {"duplicate authority ids", [](auto& c) { *c.add_certificate_authorities() = c.certificate_authorities(0); },
       ""},
      {"agent authority", [](auto& c) { c.mutable_agent()->clear_authority_id(); },
       "agent authorityId cannot be empty"},
      {"agent provisioner", [](auto& c) { c.mutable_agent()->clear_provisioner(); },
       "agent provisioner cannot be empty"},
      {"agent unknown authority", [](auto& c) { c.mutable_agent()->set_authority_id("ca-2"); },
       "agent authorityId is not configured"},
      {"endpoint name", [&](auto& c) { ep(c)->clear_name(); }, "endpoint name cannot be empty"},
      {"endpoint authority", [&](auto& c) { ep(c)->clear_authority_id(); },
       "endpoint authorityId cannot be empty"},
      {"endpoint provisioner", [&](auto& c) { ep(c)->clear_provisioner(); },
       "endpoint provisioner cannot be empty"},
      {"certificate info", [&](auto& c) { ep(c)->clear_certificate_info(); },
       "endpoint certificateInfo cannot be nil"},
      {"certificate type empty", [&](auto& c) { ep(c)->mutable_certificate_info()->clear_type(); },
       "endpoint certificateInfo type cannot be empty"},
      {"certificate type unknown",
       [&](auto& c) { ep(c)->mutable_certificate_info()->set_type(static_cast<corvane::CertType>(4)); },
       "endpoint certificateInfo type is not valid"},
      {"zero duration", [&](auto& c) { ep(c)->mutable_certificate_info()->mutable_duration(); }, ""},
      {"negative duration",
       [&](auto& c) { ep(c)->mutable_certificate_info()->mutable_duration()->set_seconds(-1); },
       "endpoint certificateInfo duration is not valid"},
      {"duration past the range",
       [&](auto& c) { ep(c)->mutable_certificate_info()->mutable_duration()->set_seconds(315576000001); },
       "endpoint certificateInfo duration is not valid"},
      {"duration at the range",
       [&](auto& c) { ep(c)->mutable_certificate_info()->mutable_duration()->set_seconds(315576000000); },
       ""},
      {"duration of mixed signs",
       [&](auto& c) {
         // One second and minus one nanosecond add up to a positive 0.999999999 seconds, yet the
         // value is refused because the signs of the two fields differ.
         auto* d = ep(c)->mutable_certificate_info()->mutable_duration();
         d->set_seconds(1);
         d->set_nanos(-1);
       },
       "endpoint certificateInfo duration is not valid"},
      {"negative nanos only",
       [&](auto& c) { ep(c)->mutable_certificate_info()->mutable_duration()->set_nanos(-5); },
       "endpoint certificateInfo duration is not valid"},
      {"common name", [&](auto& c) { ep(c)->mutable_x509_certificate()->clear_common_name(); },
       "endpoint certificate commonName cannot be empty"},
      {"x509 with ssh data", [&](auto& c) { ep(c)->mutable_ssh_certificate()->set_key_id("k"); },
       "endpoint certificate cannot be empty"},
      {"no certificate data", [&](auto& c) { ep(c)->clear_certificate_data(); },
       "endpoint certificate cannot be empty"},
      {"ssh key id",
       [&](auto& c) {
         // The type and the data have to change together. Asking for the mutable SSH certificate
         // replaces the X.509 data and leaves an SSH certificate that is present but empty, so the
         // missing key id is reported and not a missing certificate.
         ep(c)->mutable_certificate_info()->set_type(corvane::SSH_USER);
         ep(c)->mutable_ssh_certificate();
       },
       "endpoint certificate keyId cannot be empty"},
      {"ssh host",
       [&](auto& c) {
         // With a key id set, the same SSH data is enough for a host certificate.
         ep(c)->mutable_certificate_info()->set_type(corvane::SSH_HOST);
         ep(c)->mutable_ssh_certificate()->set_key_id("k");
       },
       ""},
      {"key type 0", [&](auto& c) { ep(c)->mutable_key_info(); }, ""},
      {"key type unknown",
       [&](auto& c) { ep(c)->mutable_key_info()->set_type(static_cast<corvane::KeyType>(8)); },
       "endpoint keyInfo type is not valid"},
      {"key format unknown",
       [&](auto& c) { ep(c)->mutable_key_info()->set_format(static_cast<corvane::KeyFormat>(9)); },
       "endpoint keyInfo format is not valid"},
      {"reload method 1",
       [&](auto& c) { ep(c)->mutable_reload_info()->set_method(static_cast<corvane::ReloadMethod>(1)); },
       "endpoint reloadInfo method is not valid"},
      {"signal without pid file", [&](auto& c) { ep(c)->mutable_reload_info()->set_method(corvane::SIGNAL); },
       "endpoint reloadInfo pidFile cannot be empty with SIGNAL method"},
      {"dbus without unit", [&](auto& c) { ep(c)->mutable_reload_info()->set_method(corvane::DBUS); },
       "endpoint reloadInfo unit name cannot be empty with DBUS method"},
      {"endpoint unknown authority", [&](auto& c) { ep(c)->set_authority_id("ca-2"); },
       "endpoint authorityId is not configured"},
      {"endpoint rules before its authority",
       [&](auto& c) { ep(c)->set_authority_id("ca-2"); ep(c)->clear_certificate_info(); },
       "endpoint certificateInfo cannot be nil"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each case, so one mutation can't leak into the next.
    auto c = Valid();
    tc.mutate(c);
    auto err = ValidateConfiguration(&c);
    EXPECT_EQ(Message(err), tc.want);
    // Passing cases have no error to inspect. For the others the concrete type matters too, since
    // callers tell a broken rule from other failures by ValidationError.
    if (err) {
      EXPECT_NE(base::As<ValidationError>(err), nullptr);
    }
  }
  // Null is an answer of its own and not a crash, and it has the same error type as a broken rule.
  auto err = ValidateConfiguration(nullptr);
  EXPECT_EQ(Message(err), "configuration cannot be empty");
  EXPECT_NE(base::As<ValidationError>(err), nullptr);
}

TEST(Authority, FirstByIdNamedWithItsPort) {
  auto c = Valid();
  auto* second = c.add_certificate_authorities();
  // Repeats the first authority's id with a different URL. Validation accepts duplicates, so the
  // lookup has to settle which one wins: the first.
  second->set_id("ca-1");
  second->set_url("https://other.example.com");
  auto* v6 = c.add_certificate_authorities();
  v6->set_id("v6");
  v6->set_url("https://[::1]:443/x");
  auto* bad = c.add_certificate_authorities();
  bad->set_id("bad");
  // This configuration is never validated, so the broken URL gets as far as GetAuthority and its
  // own parsing has to report it.
  bad->set_url("https://a b%zz");

  auto a = GetAuthority(c, "ca-1");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->name, "ca.example.com:9000");
  EXPECT_EQ(a->url.Host, "ca.example.com:9000");
  EXPECT_EQ(GetAuthority(c, "v6")->name, "::1");  // the scheme's own port
  // Ids are compared with their case, so "CA-1" does not find "ca-1".
  EXPECT_EQ(GetAuthority(c, "CA-1").error().Message(), "authority \"CA-1\" not found");
  EXPECT_TRUE(GetAuthority(c, "bad").error().Message().starts_with("error parsing \"https://a b%zz\": "));
}

TEST(Context, CarriesTheMessage) {
  auto msg = std::make_shared<const corvane::Configuration>(Valid());
  auto ctx = NewContext(base::Background(), msg);
  // Compares the pointers, so the context has to hand back the same object and not an equal copy.
  EXPECT_EQ(FromContext(ctx), msg);
  EXPECT_EQ(FromContext(base::Background()), nullptr);
  // Holds neither message nor error, so the getters read the default instance instead of following
  // a null pointer.
  Configuration empty;
  EXPECT_EQ(empty.GetHostId(), "");
  EXPECT_EQ(empty.GetEndpoints().size(), 0);
  Configuration full{msg, nullptr};
  EXPECT_EQ(full.GetHostId(), "host-1");
}

TEST(File, LoadReloadAndFormat) {
  TempDir dir;
  // Has to run before the first successful Load in the process, because the remembered name is not
  // tied to a test and would make Reload read that file.
  EXPECT_EQ(Reload().error().Message(), "error reloading configuration: filename is empty");

  auto path = dir.path() / "config.json";
  // Both spellings of a field name are read.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"host_id":"h1","certificateAuthorities":[]})", 0600));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->host_id(), "h1");

  // A failed load keeps the remembered name.
  EXPECT_FALSE(Load(dir.path() / "missing.json").ok());
  // Rewrites the same path with another host id. Seeing "h2" proves both that the failed load left
  // the name alone and that Reload reads the file again.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"hostId":"h2"})", 0600));
  EXPECT_EQ((*Reload())->host_id(), "h2");

  // Unknown fields, malformed JSON and invalid contents are errors, unwrapped by Load.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"hostId":"h","bogus":1})", 0600));
  EXPECT_FALSE(Load(path).ok());
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"hostId":)", 0600));
  EXPECT_FALSE(Load(path).ok());
  // Well-formed JSON with known fields, so it decodes and fails only in validation. The message
  // must then equal the rule's text with nothing in front.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"agent":{}})", 0600));
  auto invalid = Load(path);
  EXPECT_EQ(Message(invalid.error()), "hostId cannot be empty");

  auto json = Marshal(Valid());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find('\n'), std::string::npos);
  EXPECT_NE(json->find(R"("type":"X509")"), std::string::npos);
  EXPECT_NE(json->find(R"("hostId":"host-1")"), std::string::npos);
  // Valid() never sets key info, so its name must not appear in the output.
  EXPECT_EQ(json->find("keyInfo"), std::string::npos);
}

TEST(Cache, WriteAndRead) {
  TempDir dir;
  auto path = dir.path() / "configuration.json";
  auto missing = ReadCache(path);
  ASSERT_FALSE(missing.ok());
  // Callers need to tell "no cache yet" from a damaged one, so the not-exist condition and the
  // path error both have to be reachable. The missing word "failed" shows that no context was
  // added.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_NE(base::As<base::PathError>(missing.error()), nullptr);
  EXPECT_EQ(missing.error().Message().find("failed"), std::string::npos);

  ASSERT_FALSE(WriteCache(path, Valid()));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = ReadCache(path);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // Compares the serialized bytes, which covers every field without listing them.
  EXPECT_EQ((*read)->SerializeAsString(), Valid().SerializeAsString());

  auto bad = Valid();
  bad.clear_host_id();
  // The refusal comes before the target is touched, so the cache written above can still be read
  // afterwards.
  EXPECT_EQ(Message(WriteCache(path, bad)),
            "refusing to cache invalid configuration: hostId cannot be empty");
  EXPECT_TRUE(ReadCache(path).ok());

  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"hostId":"h","nope":true})", 0600));
  EXPECT_TRUE(Message(ReadCache(path).error()).starts_with("failed parsing \"" + path.string() + "\": "));
  // Decodes but breaks a rule, so the prefix changes from "failed parsing" to "failed validating"
  // and tells the two stages apart.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"agent":{"provisioner":"p"}})", 0600));
  EXPECT_EQ(Message(ReadCache(path).error()),
            "failed validating \"" + path.string() + "\": hostId cannot be empty");
}

// Fails one step of WriteCache and checks that the old cache survives and no
// temporary is left behind.
struct FailingOps : internal::CacheFileOps {
  // The step to fail, by the names used in the overrides below. Left empty it matches none of
  // them, and every call goes through to the real operation.
  std::string fail;
  base::Error Injected(const std::string& step) {
    return step == fail ? base::New("injected " + step) : base::Error();
  }
  base::Result<base::TempFile> CreateTemp(const fs::path& target) override {
    if (auto e = Injected("create")) return e;
    return CacheFileOps::CreateTemp(target);
  }
  base::Error Chmod(int fd, const std::string& name) override {
    if (auto e = Injected("chmod")) return e;
    return CacheFileOps::Chmod(fd, name);
  }
  base::Error Write(int fd, const std::string& name, std::string_view data) override {
    if (auto e = Injected("write")) {
      // Half a file on disk must not reach the target.
      CacheFileOps::Write(fd, name, data.substr(0, data.size() / 2));
      return e;
    }
    return CacheFileOps::Write(fd, name, data);
  }
  base::Error Sync(int fd, const std::string& name) override {
    if (auto e = Injected("sync")) return e;
    return CacheFileOps::Sync(fd, name);
  }
  base::Error Close(base::TempFile& temp) override {
    // Closes for real before injecting, unlike the other overrides, so a simulated failure does
    // not leave the descriptor open. The injected error takes precedence over the real result.
    auto err = CacheFileOps::Close(temp);
    if (auto e = Injected("close")) return e;
    return err;
  }
  base::Error Rename(const std::string& from, const fs::path& to) override {
    // Returns before the real rename, so the target still holds the old cache and the temporary is
    // still there to be cleaned up.
    if (auto e = Injected("rename")) return e;
    return CacheFileOps::Rename(from, to);
  }
  base::Error SyncDir(const fs::path& dir) override {
    if (auto e = Injected("syncdir")) return e;
    return CacheFileOps::SyncDir(dir);
  }
};

TEST(Cache, FailureAtEachStepKeepsTheOldCache) {
  TempDir dir;
  auto path = dir.path() / "configuration.json";
  ASSERT_FALSE(WriteCache(path, Valid()));
  // Keeps the bytes of the old cache. The update carries a different host id, so a target replaced
  // by mistake would not compare equal.
  auto old = base::ReadFile(path);
  auto updated = Valid();
  updated.set_host_id("host-2");

  // The expected texts are prefixes. Errors about the temporary stop at the opening quote because
  // its name is not known in advance, while the create and rename errors name the target and can
  // be spelled out to the end.
  const std::pair<const char*, std::string> steps[] = {
      {"create", "failed creating temporary file for \"" + path.string() + "\": injected create"},
      {"chmod", "failed writing \""},
      {"write", "failed writing \""},
      {"sync", "failed writing \""},
      {"close", "failed closing \""},
      {"rename", "failed replacing \"" + path.string() + "\": injected rename"},
  };
  for (const auto& [step, want] : steps) {
    SCOPED_TRACE(step);
    FailingOps ops;
    ops.fail = step;
    auto err = internal::WriteCacheWith(ops, path, updated);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
    // Compares bytes instead of decoding, so even a partial write to the target would show.
    EXPECT_EQ(*base::ReadFile(path), *old);
    int entries = 0;
    for (auto& entry : fs::directory_iterator(dir.path())) {
      (void)entry;
      entries++;
    }
    // The one entry is the cache itself; a second would be a temporary that the failed write left
    // behind. As the folder is shared by all steps, leftovers would also add up.
    EXPECT_EQ(entries, 1);
  }
  // Same class with no step chosen: the write succeeds, which shows that the failures above came
  // from the injected errors and not from the subclass.
  FailingOps ok;
  ASSERT_FALSE(internal::WriteCacheWith(ok, path, updated));
  EXPECT_EQ((*ReadCache(path))->host_id(), "host-2");
}

// The folder's sync fails after the rename: the cache was replaced, and the
// error says that rather than that replacing failed.
TEST(Cache, AFailedFolderSyncAfterTheRenameSaysTheCacheWasReplaced) {
  TempDir dir;
  auto path = dir.path() / "configuration.json";
  ASSERT_FALSE(WriteCache(path, Valid()));
  auto updated = Valid();
  updated.set_host_id("host-3");
  FailingOps ops;
  // The folder's sync follows the rename, so at this point the new cache is already in place and
  // can't be treated as a failed replacement.
  ops.fail = "syncdir";
  auto err = internal::WriteCacheWith(ops, path, updated);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "replaced \"" + path.string() +
                               "\", but it may not survive a crash: injected syncdir");
  // Reads the new host id although the call returned an error: a caller must not take this error
  // to mean that the old cache is still there.
  EXPECT_EQ((*ReadCache(path))->host_id(), "host-3");
  int entries = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir.path())) entries++;
  // The temporary became the target through the rename, so nothing else remains.
  EXPECT_EQ(entries, 1);
}

// Killed writers' temporaries go with the next write of the cache.
TEST(Cache, TheNextWriteSweepsWhatKilledWritersLeft) {
  TempDir dir;
  auto path = dir.path() / "configuration.json";
  for (int i = 0; i < 3; ++i) {
    // A separate process is needed because SIGKILL ends it without running destructors, so the
    // temporary's own cleanup never happens.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stops between writing the temporary and renaming it.
      auto t = internal::CacheFileOps().CreateTemp(path);
      // Leaves with _exit so that the child does not run the exit handlers and buffer flushes it
      // inherited from the test process.
      if (!t.ok() || ::write(t->fd(), "{", 1) != 1) _exit(1);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    // Waits for each child to end before going on, so no writer is alive, or still holds the lock
    // on its temporary, when the cache is written.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  int before = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir.path())) before++;
  // Creating a temporary does not clear earlier ones, so three killed writers leave three files.
  // This also makes sure there is something to sweep.
  EXPECT_EQ(before, 3);
  ASSERT_FALSE(WriteCache(path, Valid()));
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Checks the name and not just the count: the three leftovers are gone and the one remaining
  // file is the finished cache.
  EXPECT_EQ(names, std::vector<std::string>{"configuration.json"});
}

}  // namespace
}  // namespace klev::config

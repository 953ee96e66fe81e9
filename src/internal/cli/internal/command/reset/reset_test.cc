/*
 * Checks the helpers behind the reset command inside the test process, without carrying out a
 * reset. The guard and the advice get hand-made surveys, errors and sources, so most results do
 * not depend on the machine or the account running the tests. Printed command lines are given to a
 * real /bin/sh, and the words it reads back are compared with the original arguments. The
 * migration works on a real record folder: the tests write and read it through their own store,
 * while the functions under test open the same folder by its path.
 */
#include "internal/cli/internal/command/reset/reset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/tpm/storage/dirstore.h"
#include "vistrolix/logware/logware.h"

namespace klev::reset {
namespace {

TEST(GuardTest, PrivilegedPassesOthersGetTheAdministratorText) {
  // An empty error counts as false, so this means "no objection". Either flag alone is enough to
  // pass.
  EXPECT_FALSE(check({.elevated = true}, "x"));
  EXPECT_FALSE(check({.localSystem = true}, "x"));
  base::Error err = check({.account = "alice (uid 1001)"}, "/usr/bin/klev-agent reset blue");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errRequiresAdministrator));
  std::string text = err.Message();
  EXPECT_EQ(firstLine(text), "reset requires administrator privileges");
  // The position of the first line break plus 2 takes in the headline, its break and one more
  // character, which demands an empty line before the details.
  EXPECT_EQ(text.substr(0, text.find('\n') + 2), "reset requires administrator privileges\n\n");
  // One pair of parentheses, also when the account text ends with its own.
  EXPECT_NE(text.find("\nRunning as: alice (uid 1001, not root)\n"), std::string::npos) << text;
  // An account without its own parentheses gets a new pair, while "alice (uid 1001)" above has ",
  // not root" placed inside the pair it already has.
  EXPECT_NE(administratorMessage({.account = "alice"}, "x").find("\nRunning as: alice (not root)\n"),
            std::string::npos);
  EXPECT_NE(administratorMessage({.account = "uid 1001"}, "x").find("\nRunning as: uid 1001 (not root)\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n    sudo /usr/bin/klev-agent reset blue\n"), std::string::npos) << text;
  // An unknown account leaves its two lines out.
  EXPECT_EQ(administratorMessage({}, "x").find("Running as"), std::string::npos);
  // Text without a line break is its own first line.
  EXPECT_EQ(firstLine("no break"), "no break");
}

TEST(CommandLineTest, Quoting) {
  // Only the word that needs it is quoted: the space in the path brings quotes, the plain
  // arguments stay bare.
  EXPECT_EQ(resetCommandLine("/opt/Kestrilon Agent/klev-agent", {"reset", "blue", "--dry-run"}),
            "'/opt/Kestrilon Agent/klev-agent' reset blue --dry-run");
  // An empty executable falls back to the bare program name. The empty argument must appear as ''
  // or the shell would drop it, and a tab is quoted but kept as it is.
  EXPECT_EQ(resetCommandLine("", {"reset", "", "a\tb"}), "klev-agent reset '' 'a\tb'");
  EXPECT_EQ(resetCommandLine("/usr/bin/klev-agent", {"reset", "blue", "--kms", "kms:name=klev-agent-ak;ak=true"}),
            "/usr/bin/klev-agent reset blue --kms 'kms:name=klev-agent-ak;ak=true'");
  // Without the C++ escapes the result is 'it'\''s': the quote is closed, an escaped quote
  // follows, and a new quoted part begins.
  EXPECT_EQ(quoteArg("it's"), "'it'\\''s'");
  // Punctuation that a shell leaves alone brings no quotes, so common flag values stay readable.
  EXPECT_EQ(quoteArg("--att=tpmkms:name=a,b@c%d+e/f.g_h"), "--att=tpmkms:name=a,b@c%d+e/f.g_h");
  // Only the double quotes get a backslash; the spaces are left alone.
  EXPECT_EQ(escapeInnerQuotes("\"a b\" c"), "\\\"a b\\\" c");
  // This process's own line starts with its executable.
  std::string self = resetCommandLine();
  // The arguments depend on how the test runner was started, so only the program's name is
  // checked.
  EXPECT_NE(self.find("reset_test"), std::string::npos) << self;
}

base::Error tpmFailure(std::vector<std::string> userScoped, int orphaned) {
  auto e = std::make_shared<platform::TPMDeleteError>();
  // The count and the copy into Failed must come before the list is moved into UserScoped, since
  // the move leaves userScoped without dependable contents.
  e->Attempted = static_cast<int>(userScoped.size());
  e->Failed = userScoped;
  e->UserScoped = std::move(userScoped);
  e->Orphaned = orphaned;
  // Wrapped with %w, so the advice has to find the typed error inside a chain, not just at the
  // top.
  return base::Errorf("failed deleting TPM objects: %w", base::Error(e));
}

adviceSources sources(keyscope::LocalSystemProfile p = {}) {
  // inspected marks the profile as already supplied, so the advice works from p. The double quotes
  // in the command line show how it nests inside another quoted word.
  return {.localSystem = false, .profile = p, .inspected = true,
          .commandLine = "/usr/bin/klev-agent reset \"a b\"", .stateDir = "/var/lib/Kestrilon"};
}

// The words a POSIX shell makes of line, as "set --" leaves them; a
// command the line would run, or a second command, shows up as a file
// beside the script or as words that differ.
std::vector<std::string> ShellWords(const std::filesystem::path& dir, const std::string& line) {
  std::filesystem::path script = dir / "words.sh";
  {
    // The block closes the stream, and so flushes the script, before the shell reads it.
    std::ofstream out(script, std::ios::binary);
    // With no words at all printf still writes one NUL, so an empty line comes back as a single
    // empty word and not as an empty list.
    out << "set -- " << line << "\nprintf '%s\\0' \"$@\"\n";
  }
  // The shell starts in dir, so a "touch pwned" that escaped its quotes would leave its file where
  // the caller looks for it.
  std::string cmd = "cd '" + dir.string() + "' && /bin/sh '" + script.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  std::vector<std::string> words;
  // Each NUL ends a word, so empty words survive: the bytes a, NUL, NUL, b, NUL give "a", "" and
  // "b". A tail without a NUL is dropped.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) break;
    words.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The line of text after prefix ("" when there is none).
std::string LineAfter(const std::string& text, const std::string& prefix) {
  // The added line break ties the prefix to the start of a line, so a prefix on the very first
  // line of the text is not found.
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  // Skips the line break (1) and the prefix; what remains up to the next break is the command.
  at += 1 + prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

// Pasted into a shell, each printed command line runs exactly the
// arguments given: the sudo lines, and the systemd-run line whose last
// word is the whole command line again.
TEST(CommandLineTest, ShellReadsThePrintedLinesBack) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              ("shell-words-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The groups cover separators and command substitution, then quotes, variables, patterns and
  // redirections, and last an empty word, blanks and bytes outside ASCII.
  const std::vector<std::vector<std::string>> cases = {
      {"reset", "blue", "--kms", "kms:name=klev-agent-ak;ak=true"},
      {"reset", "$(touch pwned)", "`touch pwned`", "a;touch pwned", "a|touch pwned", "a&&b"},
      {"reset", "it's", "\"q\"", "\\", "$HOME", "${HOME}", "!x", "{a,b}", "*", "?", "[a]", "~",
       "#c", "a>b", "<a", "(a)"},
      {"reset", "", "a b", "\t", "caf\xc3\xa9", "--att=kms:a=1;b=2 c"},
  };
  for (const auto& args : cases) {
    // The space in the path means that the program name has to be quoted in every case as well.
    const std::string exe = "/opt/Kestrilon Agent/klev-agent";
    std::vector<std::string> want = {exe};
    want.insert(want.end(), args.begin(), args.end());
    const std::string line = resetCommandLine(exe, args);

    std::string guard = administratorMessage({.account = "nobody (uid 65534)"}, line);
    // The guard's text and the advice below print the same command line, so both are read back and
    // compared with the same words.
    EXPECT_EQ(ShellWords(dir, LineAfter(guard, "    sudo ")), want) << guard;

    adviceSources src = sources();
    src.commandLine = line;
    std::string advice = adviseUserScopedFailures(tpmFailure({"a"}, 0), src);
    EXPECT_EQ(ShellWords(dir, LineAfter(advice, "    sudo ")), want) << advice;
    // This line carries two layers of quoting. The first pass through the shell removes the outer
    // one and leaves the whole command line as the last word.
    auto unit = ShellWords(dir, LineAfter(advice, "    systemd-run "));
    // The checks below use the last element, which an empty list does not have.
    ASSERT_FALSE(unit.empty()) << advice;
    EXPECT_EQ(std::vector<std::string>(unit.begin(), unit.end() - 1),
              (std::vector<std::string>{"--unit=klev-agent-reset", "--uid=root", "--no-block",
                                        "/bin/sh", "-c"}));
    // The second pass reads that last word as "/bin/sh -c" would and must arrive at the original
    // arguments.
    EXPECT_EQ(ShellWords(dir, unit.back()), want) << advice;
    // Checked within the loop, so that a failure names the line that caused it.
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << line;
  }
  std::filesystem::remove_all(dir);
}

TEST(AdviceTest, UserScopedNames) {
  // Ten names exceed the eight that the advice lists, so k8 and k9 are only counted: 10 - 8 = 2
  // more.
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("k" + std::to_string(i));
  std::string text = adviseUserScopedFailures(tpmFailure(names, 2), sources());
  EXPECT_NE(text.find("10 TPM object(s) that could not be deleted are recorded in user scope, not\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Left behind: k0, k1, k2, k3, k4, k5, k6, k7 and 2 more\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("2 of them had their storage record removed regardless"), std::string::npos);
  // The command line stands in single quotes as one argument of /bin/sh -c, so its own double
  // quotes need no escape.
  EXPECT_NE(text.find("/bin/sh -c '/usr/bin/klev-agent reset \"a b\"'\n"),
            std::string::npos) << text;
  // Nothing user-scoped, LocalSystem, or no TPM failure: no advice.
  EXPECT_EQ(adviseUserScopedFailures(tpmFailure({}, 0), sources()), "");
  // A run that is already LocalSystem gets no advice, even with user-scoped names in the error.
  auto ls = sources();
  ls.localSystem = true;
  EXPECT_EQ(adviseUserScopedFailures(tpmFailure({"a"}, 0), ls), "");
  EXPECT_EQ(adviseUserScopedFailures(base::New("other"), sources()), "");
  EXPECT_EQ(adviseUserScopedFailures({}, sources()), "");
  // The sentence about removed records depends on the orphan count and is left out at 0.
  EXPECT_EQ(adviseUserScopedFailures(tpmFailure({"a"}, 0), sources()).find("had their storage"),
            std::string::npos);
}

TEST(AdviceTest, EvidenceLine) {
  // Each profile gives the container folder, its count and whether it was read, then the same for
  // the certificate store. A count of 0 is left out of the sentence, a failed read of both gives
  // "neither confirmed nor ruled out", and places that were read but empty give no line.
  struct Case {
    keyscope::LocalSystemProfile p;
    std::string want;
  } cases[] = {
      {{"/k", 3, true, "S-1-5-18\\My", 0, true},
       "(root's own profile holds 3 key container(s) under /k, consistent with this.)"},
      {{"/k", 1, true, "S-1-5-18\\My", 2, true},
       "(root's own profile holds 1 key container(s) under /k and 2 certificate(s) in "
       "S-1-5-18\\My, consistent with this.)"},
      {{"/k", 0, false, "S-1-5-18\\My", 0, false},
       "(root's own profile could not be read (/k, S-1-5-18\\My), so this is neither "
       "confirmed nor ruled out.)"},
      {{"", 0, false, "S-1-5-18\\My", 0, true}, ""},
      {{"/k", 0, true, "S-1-5-18\\My", 0, true}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evidenceLine({.profile = c.p}), c.want);
    // The advice must contain the evidence exactly when there is some, so an empty line leaves no
    // trace in the text.
    std::string text = adviseUserScopedFailures(tpmFailure({"a"}, 0), sources(c.p));
    EXPECT_EQ(text.find("(root's own profile") != std::string::npos, !c.want.empty());
  }
}

// The advice names root and sudo, the Linux counterparts, never the Windows
// accounts, consoles or tools.
TEST(AdviceTest, SpeaksLinux) {
  // Both counts are above zero so that the evidence sentence, too, is part of the text searched.
  keyscope::LocalSystemProfile p{"/k", 3, true, "S-1-5-18\\My", 2, true};
  auto sk = base::MakeError<platform::SoftwareKeyDeleteError>("wifi", "c1", "bob",
                                                               platform::ErrKeyInOtherProfile);
  for (const std::string& text :
       {administratorMessage({.account = "alice"}, "klev-agent reset blue"),
        adviseUserScopedFailures(tpmFailure({"a"}, 1), sources(p)),
        adviseUnreachableSoftwareKeys(sk, sources())}) {
    // An empty text would pass the word search below without having been tested.
    ASSERT_FALSE(text.empty());
    for (const char* word : {"LocalSystem", "LocalMachine", "elevated", "administrator",
                             "Windows", "PowerShell", "psexec", "schtasks", "console"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in\n" << text;
  }
}

TEST(AdviceTest, SoftwareKeysUniqueByContainerAndExplained) {
  auto sk = [](std::string ep, std::string container, std::string owner) {
    return base::MakeError<platform::SoftwareKeyDeleteError>(ep, container, owner,
                                                             platform::ErrKeyInOtherProfile);
  };
  // The errors sit at different depths, one behind %w and two in a nested join, so the search has
  // to walk the whole tree. Container c1 occurs twice and the first one met wins: "wifi" stays,
  // "wifi-again" goes, and 2 keys remain.
  base::Error err = base::Join(base::Errorf("step: %w", sk("wifi", "c1", "bob")),
                               base::Join(sk("wifi-again", "c1", "bob"), sk("vpn", "c2", "")));
  auto keys = unreachableSoftwareKeys(err);
  // Stops the test here if the count is wrong, as the next lines index both entries.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Endpoint, "wifi");
  EXPECT_EQ(keys[1].Endpoint, "vpn");
  std::string text = adviseUnreachableSoftwareKeys(err, sources());
  EXPECT_EQ(firstLine(text),
            "2 software key(s) could not be deleted: they are in the key store of a");
  // An empty owner is printed as "not recorded" and not as an empty pair of parentheses.
  EXPECT_NE(text.find("\n    wifi (owner bob)\n    vpn (owner not recorded)\n"),
            std::string::npos) << text;
  // The path is built from the stateDir in the sources.
  EXPECT_NE(text.find("\n    /var/lib/Kestrilon/software-keys.json\n"), std::string::npos);

  // Only software keys: their advice alone, after the error and an empty line.
  base::Error out = explainScopeFailures(base::Background(), logware::Discard(), err, sources());
  EXPECT_EQ(out.Message(), err.Message() + "\n\n" + text);
  // The advice changes the message only: the typed error can still be found in the result.
  EXPECT_TRUE(base::As<platform::SoftwareKeyDeleteError>(out));
  // Both: two line breaks between the two advices.
  base::Error both = base::Join(tpmFailure({"a"}, 0), err);
  std::string a = adviseUserScopedFailures(both, sources());
  // The TPM advice comes before the one for software keys, and the original message stays in front
  // of both.
  EXPECT_EQ(explainScopeFailures(base::Background(), logware::Discard(), both, sources()).Message(),
            both.Message() + "\n\n" + a + "\n\n" + text);
  // No advice: the error itself, and none stays none.
  base::Error plain = base::New("plain");
  // Without advice the result equals the error passed in, with no extra layer or trailing blank
  // lines.
  EXPECT_TRUE(explainScopeFailures(base::Background(), logware::Discard(), plain, sources()) ==
              plain);
  EXPECT_FALSE(explainScopeFailures(base::Background(), logware::Discard(), {}, sources()));
}

// Gives each test an empty record folder. store_ prepares and inspects the records, while the
// functions under test get only the folder's path.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("migration-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The cache is set to size 0 because the records change through another store on the same
    // folder, and store_ must report what is there now.
    store_ = storage::NewDirstore(dir_, {storage::WithCacheSize(0)});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::shared_ptr<storage::Dirstore> store_;
};

TEST_F(MigrationTest, RetiresUserScopedAgentAKsOnly) {
  ASSERT_FALSE(store_->AddAK({.Name = "klev-agent-ak", .Data = {1, 2}}));
  // "klev-agen" has 9 characters, one short of the 10 in "klev-agent", so it is not an agent AK
  // and must be left alone.
  ASSERT_FALSE(store_->AddAK({.Name = "klev-agen", .Data = {3}}));
  // This one has an agent name but is machine-scoped already, so only the scope keeps it from
  // being retired.
  ASSERT_FALSE(store_->AddAK({.Name = "klev-agent-machine", .Data = {4}, .MachineKey = true}));
  // "endpoint" refers to the AK that is going to be renamed, "other" to one that stays, which
  // shows that only matching references are rewritten.
  ASSERT_FALSE(store_->AddKey({.Name = "endpoint", .Data = {5}, .AttestedBy = "klev-agent-ak"}));
  ASSERT_FALSE(store_->AddKey({.Name = "other", .Data = {6}, .AttestedBy = "klev-agen"}));

  EXPECT_TRUE(*hasUserScopedAgentAK(dir_.string()));
  ASSERT_FALSE(runScopeMigration(logware::Discard(), dir_.string(), /*dryRun=*/true));
  EXPECT_TRUE(store_->GetAK("klev-agent-ak").ok()) << "a dry run changes nothing";

  ASSERT_FALSE(runScopeMigration(logware::Discard(), dir_.string(), false));
  EXPECT_FALSE(store_->GetAK("klev-agent-ak").ok());
  auto legacy = store_->GetAK("legacy-klev-agent-ak");
  ASSERT_TRUE(legacy.ok());
  // Retiring changes the record's name and keeps its key data, so the key behind it is not lost.
  EXPECT_EQ(legacy->Data, (storage::Bytes{1, 2}));
  // The reference has to follow the rename, or the key would point to an AK record that no longer
  // exists.
  EXPECT_EQ(store_->GetKey("endpoint")->AttestedBy, "legacy-klev-agent-ak");
  EXPECT_EQ(store_->GetKey("other")->AttestedBy, "klev-agen");
  EXPECT_TRUE(store_->GetAK("klev-agen").ok());
  EXPECT_TRUE(store_->GetAK("klev-agent-machine").ok());
  EXPECT_FALSE(*hasUserScopedAgentAK(dir_.string()));
  // A second run finds nothing left to retire and reports an empty list without an error, so the
  // migration can be repeated.
  auto [again, err] = retireLegacyAgentAK(dir_.string());
  EXPECT_FALSE(err);
  EXPECT_TRUE(again.empty());
  // No folder: nothing to do.
  EXPECT_FALSE(*hasUserScopedAgentAK((dir_ / "missing").string()));
  // An empty path counts as "none found" just like a folder that does not exist; neither is an
  // error.
  EXPECT_FALSE(*hasUserScopedAgentAK(""));
}

TEST_F(MigrationTest, RefusesARetiredRecordWithOtherDataAndReusesAnEqualOne) {
  ASSERT_FALSE(store_->AddAK({.Name = "klev-agent-ak", .Data = {1}}));
  // The retired name is already taken by other data, {9} against {1}, so overwriting it or
  // dropping the source would lose one of the two.
  ASSERT_FALSE(store_->AddAK({.Name = "legacy-klev-agent-ak", .Data = {9}}));
  ASSERT_FALSE(store_->AddKey({.Name = "endpoint", .Data = {5}, .AttestedBy = "klev-agent-ak"}));
  base::Error err = runScopeMigration(logware::Discard(), dir_.string(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed retiring user-scoped agent AK: retired AK \"legacy-klev-agent-ak\" already "
            "exists with different key data than source AK \"klev-agent-ak\"; refusing to delete "
            "the source to avoid orphaning its TPM key");
  // The refusal must leave things as they were: the source is still there and the key still refers
  // to it.
  EXPECT_TRUE(store_->GetAK("klev-agent-ak").ok());
  EXPECT_EQ(store_->GetKey("endpoint")->AttestedBy, "klev-agent-ak");

  // A half-done run left an equal retired record: it is reused.
  ASSERT_FALSE(store_->DeleteAK("legacy-klev-agent-ak"));
  // The same name now holds the source's own data {1}, as after a run that stopped between writing
  // the retired record and deleting the source.
  ASSERT_FALSE(store_->AddAK({.Name = "legacy-klev-agent-ak", .Data = {1}}));
  auto [retired, err2] = retireLegacyAgentAK(dir_.string());
  ASSERT_FALSE(err2) << err2.Message();
  // The list holds the names the AKs had before, not their "legacy-" names.
  EXPECT_EQ(retired, std::vector<std::string>{"klev-agent-ak"});
  EXPECT_FALSE(store_->GetAK("klev-agent-ak").ok());
  // Reusing the record still finishes the rest of the work: the source is gone and the reference
  // is rewritten.
  EXPECT_EQ(store_->GetKey("endpoint")->AttestedBy, "legacy-klev-agent-ak");
}

}  // namespace
}  // namespace klev::reset

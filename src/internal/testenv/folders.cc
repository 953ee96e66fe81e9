// Linked into every test program: each folder setting that the test's
// environment leaves unset points into a temporary folder of this process,
// removed when the program ends. Without it, a test run as root would read
// and write the machine's own /var/lib/Kestrilon and ~/.local/share.
//
// The agent's libraries resolve their folders while they are loaded, before
// any test or static object of the program could set the environment, and
// the C library takes its environment afresh when it starts. So the program
// sets these up from its pre-initialisation array, ahead of every library,
// and runs itself again with them (the same process, with a new image):
// only plain C library calls are safe at that point.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// with-folders, beside this file, sets the same ones when ctest starts a
// program: keep the two lists alike.
constexpr const char* kSettings[] = {"PROGRAMDATA", "LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME",
                                     "XDG_CONFIG_HOME"};
constexpr const char kFolderVar[] = "KLEV_TEST_FOLDERS";
constexpr const char kOwnerVar[] = "KLEV_TEST_FOLDERS_OWNER";

const char* Find(char** envp, const char* name) {
  size_t n = strlen(name);
  for (char** e = envp; e != nullptr && *e != nullptr; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

void SetUpFolders(int, char** argv, char** envp) {
  if (Find(envp, kFolderVar) != nullptr) return;
  const char* tmp = Find(envp, "TMPDIR");
  if (tmp == nullptr || tmp[0] != '/') tmp = "/tmp";
  static char dir[256];
  if (snprintf(dir, sizeof dir, "%s/klev-test-folders-XXXXXX", tmp) >= static_cast<int>(sizeof dir) ||
      mkdtemp(dir) == nullptr)
    return;
  // Users that a test switches to must reach their own folders below it.
  chmod(dir, 0755);

  size_t count = 0;
  while (envp[count] != nullptr) ++count;
  constexpr size_t kAdded = sizeof kSettings / sizeof kSettings[0] + 2;
  char** env = static_cast<char**>(calloc(count + kAdded + 1, sizeof(char*)));
  if (env == nullptr) return;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) env[at++] = envp[i];
  auto add = [&](const char* name, const char* value) {
    size_t size = strlen(name) + strlen(value) + 2;
    char* entry = static_cast<char*>(malloc(size));
    if (entry == nullptr) return;
    snprintf(entry, size, "%s=%s", name, value);
    env[at++] = entry;
  };
  char path[320];
  for (const char* name : kSettings) {
    if (Find(envp, name) != nullptr) continue;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    add(name, path);
  }
  add(kFolderVar, dir);
  char pid[24];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  add(kOwnerVar, pid);
  execve("/proc/self/exe", argv, env);
  // Could not run again: the program carries on with the settings it has.
  rmdir(dir);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Removes the folder when the program that made it ends normally; forked
// children that exit leave it to their parent.
struct Remover {
  ~Remover() {
    const char* dir = getenv(kFolderVar);
    const char* owner = getenv(kOwnerVar);
    if (dir == nullptr || owner == nullptr || atoi(owner) != static_cast<int>(getpid())) return;
    if (strncmp(dir, "/", 1) != 0 || strstr(dir, "/klev-test-folders-") == nullptr) return;
    nftw(dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
} remover;

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const klev_test_folders)(int, char**, char**) =
    SetUpFolders;

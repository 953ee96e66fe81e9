/*
 * Maps TBS-style calls onto a TPM reached through a TCTI. A context resolves the device once, then
 * sends each command through a Domain: its own connection behind a resource manager, or one Domain
 * per configuration that all contexts on a shared TPM use. Hold locks the Domain for a batch, Send
 * dials when a shared Domain has no connection, and the outermost Hold closes that connection
 * again. Track records which handles a shared context owns, so that closing the context can flush
 * them. The context table's lock is released before a Domain's is waited for, so a slow command
 * does not block lookups.
 */
#include "internal/platform/tbs/tbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti_device.h>
#include <tss2/tss2_tcti_mssim.h>
#include <tss2/tss2_tcti_swtpm.h>

#include "base/format.h"
#include "crypto/tpm/tpm2/leftovers.h"
#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tbs {

namespace {

constexpr char kDeviceSetting[] = "KLEV_PLATFORM_TPM_DEVICE";
// An event log larger than this is not one a firmware wrote.
constexpr size_t kMaxEventLog = 16u << 20;

// Reads a big-endian number, the byte order of TPM headers: 00 00 00 0C gives 12. The caller must
// have checked that four bytes are there.
uint32_t U32At(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Guards both roots as a pair, so a reader cannot get one from before a SetSystemRoots call and
// the other from after it.
std::mutex roots_mu;
std::string sysfs_root = "/sys";
std::string securityfs_root = "/sys/kernel/security";

// Returns copies, so the file access that follows runs without the lock.
std::pair<std::string, std::string> Roots() {
  std::lock_guard lock(roots_mu);
  return {sysfs_root, securityfs_root};
}

std::mutex device_mu;
std::string chosen_device;  // SetDevice's; empty: the setting's

// The device SetDevice chose, else the setting's ("" for the default).
std::string DeviceSetting() {
  {
    // The copy is made under the lock because SetDevice may replace the string from another
    // thread.
    std::lock_guard lock(device_mu);
    if (!chosen_device.empty()) return chosen_device;
  }
  const char* setting = std::getenv(kDeviceSetting);
  return setting ? setting : "";
}

// The TPM the setting names.
struct Device {
  std::string config;       // the TCTI configuration
  bool shared = false;      // no resource manager: contexts share the TPM
  bool software = false;    // reached over a socket
  std::string path;         // a kernel device's path
  std::string kernel_name;  // "tpm0" for /dev/tpm0 and /dev/tpmrm0
};

// Derives everything from the configuration text without opening anything. "/dev/tpmrm0" as the
// device path gives kernel_name "tpm0" and a private connection; "/dev/tpm0" gives the same
// kernel_name but shared. A socket is shared as well and leaves path and kernel_name empty, which
// later means no kernel version check and no event log.
Device ResolveDevice() {
  Device d;
  d.config = tpm2::TCTIConfig(DeviceSetting());
  // A view into d.config, which must not change while name is in use. Without a colon, find gives
  // npos and the view covers the whole text.
  std::string_view name = std::string_view(d.config).substr(0, d.config.find(':'));
  if (tpm2::IsSocketTCTI(d.config)) {
    d.shared = d.software = true;
  } else if (name == "device" || name == "libtss2-tcti-device.so.0") {
    size_t colon = d.config.find(':');
    d.path = colon == std::string::npos ? "/dev/tpm0" : d.config.substr(colon + 1);
    // Covers a configuration that ends in its colon, such as "device:".
    if (d.path.empty()) d.path = "/dev/tpm0";
    std::string base = d.path.substr(d.path.rfind('/') + 1);
    if (base.starts_with("tpmrm")) {
      // The kernel lists the resource manager device under a class of its own, while the version
      // and the log sit under the plain name, so "tpmrm0" becomes "tpm0".
      d.kernel_name = "tpm" + base.substr(5);
    } else {
      d.shared = true;
      if (base.starts_with("tpm")) d.kernel_name = base;
    }
  }
  // Anything else (a resource manager of its own, such as tpm2-abrmd)
  // keeps contexts apart as the kernel's does.
  return d;
}

// A TCTI of tpm2-tss's own libraries, made without the loader: the loader
// looks the library up on every call, which would cost more than the
// commands of a batch, and a shared TPM is dialled for each batch.
class DirectTransport final : public tpm2::Transport {
 public:
  explicit DirectTransport(TSS2_TCTI_CONTEXT* ctx) : ctx_(ctx) {}
  ~DirectTransport() override { Close(); }

  // One command, one response: Receive blocks until the TPM answers, so the calling thread waits
  // as long as the command takes.
  base::Result<tpm2::Bytes> Submit(std::span<const uint8_t> command) override {
    if (!ctx_) return base::New("TPM connection is closed");
    TSS2_RC rc = Tss2_Tcti_Transmit(ctx_, command.size(), command.data());
    if (rc != TSS2_RC_SUCCESS)
      return base::Errorf("failed sending TPM command: %s", Tss2_RC_Decode(rc));
    tpm2::Bytes response(kMaxCommandSize);
    // Goes in as the buffer's capacity and comes back as the response's length, to which the
    // buffer is then cut.
    size_t size = response.size();
    rc = Tss2_Tcti_Receive(ctx_, &size, response.data(), TSS2_TCTI_TIMEOUT_BLOCK);
    if (rc != TSS2_RC_SUCCESS)
      return base::Errorf("failed receiving TPM response: %s", Tss2_RC_Decode(rc));
    response.resize(size);
    return response;
  }

  // May be called more than once: the pointer is cleared, so the destructor's call after an
  // explicit Close does nothing. The context came from calloc in Dial, hence free after Finalize.
  base::Error Close() override {
    if (ctx_) {
      Tss2_Tcti_Finalize(ctx_);
      std::free(ctx_);
      ctx_ = nullptr;
    }
    return {};
  }

 private:
  TSS2_TCTI_CONTEXT* ctx_;
};

// Splits "name:conf" at the first colon, so "swtpm:path=/run/x/sock" calls the swtpm initialiser
// with "path=/run/x/sock". Any name not listed here goes to the loader through OpenTCTI.
base::Result<std::unique_ptr<tpm2::Transport>> Dial(const std::string& config) {
  size_t colon = config.find(':');
  std::string name = config.substr(0, colon);
  std::string conf = colon == std::string::npos ? "" : config.substr(colon + 1);
  TSS2_RC (*init)(TSS2_TCTI_CONTEXT*, size_t*, const char*) = nullptr;
  if (name == "swtpm") init = Tss2_Tcti_Swtpm_Init;
  if (name == "mssim") init = Tss2_Tcti_Mssim_Init;
  if (name == "device") init = Tss2_Tcti_Device_Init;
  if (!init) return tpm2::OpenTCTI(config);
  // A null configuration makes the TCTI library use its own default.
  const char* c = conf.empty() ? nullptr : conf.c_str();
  size_t size = 0;
  // TCTI initialisers are called twice: with no context they only report the size to allocate, and
  // the second call sets up the connection in that memory.
  TSS2_RC rc = init(nullptr, &size, c);
  if (rc != TSS2_RC_SUCCESS) return base::Errorf("failed opening TCTI %q: %s", config, Tss2_RC_Decode(rc));
  auto* ctx = static_cast<TSS2_TCTI_CONTEXT*>(std::calloc(1, size));
  if (!ctx) return base::New("out of memory");
  rc = init(ctx, &size, c);
  if (rc != TSS2_RC_SUCCESS) {
    // Initialisation failed, so there is nothing to finalise and the memory alone is released.
    std::free(ctx);
    return base::Errorf("failed opening TCTI %q: %s", config, Tss2_RC_Decode(rc));
  }
  return tpm2::Guard(config, std::unique_ptr<tpm2::Transport>(new DirectTransport(ctx)));
}

// Opens a connection and closes it at once; no command is sent by this function itself.
bool CanDial(const std::string& config) {
  auto conn = Dial(config);
  if (!conn.ok()) return false;
  (*conn)->Close();
  return true;
}

// The TPM version that the kernel reports for a device, or 0 for none.
uint32_t KernelVersion(const Device& d) {
  struct stat st{};
  // Without this check a missing device would pass, because an "rm" name counts as TPM 2.0 even
  // when sysfs has no version file.
  if (::stat(d.path.c_str(), &st) != 0) return 0;
  bool rm = d.path.substr(d.path.rfind('/') + 1).starts_with("tpmrm");
  if (d.kernel_name.empty()) return rm ? TPM_VERSION_20 : 0;
  std::string file = Roots().first + "/class/tpm/" + d.kernel_name + "/tpm_version_major";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rm ? TPM_VERSION_20 : 0;  // older kernels: only TPM 2.0 has rm devices
  char buf[16] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  // Accepts the digit alone or followed by a newline, so "2\n" is version 2 while "20" is unknown
  // and gives 0.
  if (buf[0] == '2' && (n == 1 || buf[1] == '\n')) return TPM_VERSION_20;
  if (buf[0] == '1' && (n == 1 || buf[1] == '\n')) return TPM_VERSION_12;
  return 0;
}

// A lock and, on a shared TPM, the connection of the batch that holds it.
struct Domain {
  std::string config;
  bool shared = false;
  // Recursive, because a command sent inside a Batch takes the same lock again on the same thread.
  std::recursive_mutex mu;
  // Number of Holds now nested on the owning thread; read and changed only with mu held.
  int depth = 0;
  std::unique_ptr<tpm2::Transport> conn;
};

// Gives every context with the same configuration text the same Domain, which is what serialises
// them. Entries stay in the map for the life of the process, so a context opened later meets the
// same lock.
std::shared_ptr<Domain> SharedDomain(const std::string& config) {
  static std::mutex mu;
  static auto* domains = new std::map<std::string, std::shared_ptr<Domain>>();
  std::lock_guard lock(mu);
  auto& d = (*domains)[config];
  if (!d) {
    d = std::make_shared<Domain>();
    d->config = config;
    d->shared = true;
  }
  return d;
}

// Holds a domain for one batch.
class Hold {
 public:
  explicit Hold(std::shared_ptr<Domain> d) : d_(std::move(d)) {
    d_->mu.lock();
    d_->depth++;
  }
  // Only the outermost Hold closes a shared connection: with a Batch around two commands, depth
  // goes 1, 2, 1, 2, 1, 0 and the connection is closed once, at 0. A private connection stays
  // open, since the context's objects live and die with it. Closing comes before unlocking, so the
  // next holder finds no connection and dials its own.
  ~Hold() {
    if (--d_->depth == 0 && d_->shared && d_->conn) {
      d_->conn->Close();
      d_->conn.reset();
    }
    d_->mu.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Domain& domain() { return *d_; }

 private:
  std::shared_ptr<Domain> d_;
};

// What a handle stands for. The device is a copy taken at creation, so a later SetDevice does not
// move an open context.
struct Context {
  Device device;
  std::shared_ptr<Domain> domain;
  std::set<uint32_t> handles;  // shared TPM only; under the domain's lock
};

struct Contexts {
  std::mutex mu;
  uintptr_t next = 0x7b50000;  // never reused
  std::unordered_map<uintptr_t, std::shared_ptr<Context>> open;
};

Contexts& contexts() {
  static auto* c = new Contexts();  // never destroyed: calls may come during exit
  return *c;
}

// Returns shared ownership, so the context outlives a Tbsip_Context_Close on another thread while
// a call still uses it.
std::shared_ptr<Context> Find(TBS_HCONTEXT handle) {
  auto& c = contexts();
  std::lock_guard lock(c.mu);
  auto it = c.open.find(handle);
  return it == c.open.end() ? nullptr : it->second;
}

// Sends one command on the held domain; a broken shared connection is
// dropped, so the next batch dials again.
base::Result<tpm2::Bytes> Send(Domain& d, std::span<const uint8_t> command) {
  if (!d.conn) {
    // A private connection is not dialled again: the resource manager ties objects to the
    // connection, so the caller's handles would mean nothing on a new one. On a shared TPM the
    // objects stay in the TPM itself and survive a redial.
    if (!d.shared) return base::New("the TPM connection of this context is broken");
    KLEV_ASSIGN_OR_RETURN(d.conn, Dial(d.config));
  }
  auto response = d.conn->Submit(command);
  if (!response.ok()) {
    d.conn->Close();
    d.conn.reset();
  }
  return response;
}

// Follows what a successful command did to the context's objects.
void Track(Context& ctx, std::span<const uint8_t> cmd, const tpm2::Bytes& rsp) {
  tpm2::HandleChanges changes = tpm2::Changes(cmd, rsp);
  // Ended handles go first, so a handle that one command both ends and creates stays recorded.
  for (uint32_t h : changes.ended) ctx.handles.erase(h);
  for (uint32_t h : changes.created) ctx.handles.insert(h);
}

tpm2::Bytes FlushCommand(uint32_t handle) {
  // The header states the total length, 14: ten bytes of header and the four of the handle,
  // appended most significant byte first. Handle 0x80000001 adds 80 00 00 01.
  tpm2::Bytes c = {0x80, 0x01, 0, 0, 0, 14, 0, 0, 0x01, 0x65};
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<uint8_t>(handle >> (8 * i)));
  return c;
}

}  // namespace

// Returns the previous choice so that a caller can put it back later; the exchange happens under
// the lock, so no concurrent choice is lost between reading and writing.
std::string SetDevice(std::string device) {
  std::lock_guard lock(device_mu);
  return std::exchange(chosen_device, std::move(device));
}

std::string DeviceName() {
  std::string setting = DeviceSetting();
  return setting.empty() ? std::string(tpm2::kDefaultDevice) : setting;
}

// A kernel device is judged by its node and its sysfs version alone and is not opened. Anything
// else has to accept a connection; if it is not a socket either, its interface type stays unknown.
TBS_RESULT Tbsi_GetDeviceInfo(uint32_t size, void* info) {
  if (!info) return TBS_E_BAD_PARAMETER;
  if (size < sizeof(TPM_DEVICE_INFO)) return TBS_E_BAD_PARAMETER;
  Device d = ResolveDevice();
  TPM_DEVICE_INFO out{1, TPM_VERSION_20, TPM_IFTYPE_UNKNOWN, 0};
  if (!d.path.empty()) {
    if (KernelVersion(d) != TPM_VERSION_20) return TBS_E_TPM_NOT_FOUND;
    out.tpmInterfaceType = TPM_IFTYPE_HW;
  } else {
    if (!CanDial(d.config)) return TBS_E_TPM_NOT_FOUND;
    if (d.software) out.tpmInterfaceType = TPM_IFTYPE_EMULATOR;
  }
  std::memcpy(info, &out, sizeof out);
  return TBS_SUCCESS;
}

// Checks the parameters, resolves the device and proves that it can be reached before a handle is
// given out. The output is zeroed first, so a failed call leaves 0, which is no valid handle.
TBS_RESULT Tbsi_Context_Create(const TBS_CONTEXT_PARAMS* params, TBS_HCONTEXT* context) {
  if (!context) return TBS_E_INVALID_OUTPUT_POINTER;
  *context = 0;
  if (!params) return TBS_E_BAD_PARAMETER;
  if (params->version == TPM_VERSION_12) return TBS_E_TPM_NOT_FOUND;  // no TPM 1.2 here
  if (params->version != TPM_VERSION_20) return TBS_E_INVALID_CONTEXT_PARAM;
  // Read as the longer record only once the version has said 2; a version 1 caller may have passed
  // just the four bytes of the short one.
  const auto* p2 = reinterpret_cast<const TBS_CONTEXT_PARAMS2*>(params);
  if (!(p2->flags & TBS_CONTEXT_PARAMS2::kIncludeTPM20)) return TBS_E_TPM_NOT_FOUND;

  auto ctx = std::make_shared<Context>();
  ctx->device = ResolveDevice();
  if (!ctx->device.path.empty() && KernelVersion(ctx->device) != TPM_VERSION_20)
    return TBS_E_TPM_NOT_FOUND;
  if (ctx->device.shared) {
    ctx->domain = SharedDomain(ctx->device.config);
    Hold hold(ctx->domain);
    // An enclosing Batch on this thread may already have the connection open. Otherwise the one
    // dialled here proves the TPM reachable and is closed as the Hold leaves this block.
    if (!hold.domain().conn) {
      auto conn = Dial(ctx->device.config);
      if (!conn.ok()) return TBS_E_TPM_NOT_FOUND;
      hold.domain().conn = std::move(*conn);
    }
  } else {
    auto conn = Dial(ctx->device.config);
    if (!conn.ok()) return TBS_E_TPM_NOT_FOUND;
    ctx->domain = std::make_shared<Domain>();
    ctx->domain->config = ctx->device.config;
    ctx->domain->conn = std::move(*conn);
  }
  auto& c = contexts();
  std::lock_guard lock(c.mu);
  // Handles start at 0x7b50010 and grow by 0x10, so a closed handle is not mistaken for a newer
  // context.
  c.next += 0x10;
  c.open.emplace(c.next, std::move(ctx));
  *context = c.next;
  return TBS_SUCCESS;
}

TBS_RESULT Tbsip_Context_Close(TBS_HCONTEXT handle) {
  std::shared_ptr<Context> ctx;
  {
    auto& c = contexts();
    std::lock_guard lock(c.mu);
    auto it = c.open.find(handle);
    if (it == c.open.end()) return TBS_E_INVALID_CONTEXT;
    // Taken out of the table before the TPM is touched: a second close or a new command finds no
    // context, while the Hold below waits for a command already running.
    ctx = std::move(it->second);
    c.open.erase(it);
  }
  Hold hold(ctx->domain);
  if (ctx->domain->shared) {
    // What the context's user left loaded would otherwise fill the TPM's
    // few slots for every later program.
    for (uint32_t h : ctx->handles) (void)Send(hold.domain(), FlushCommand(h));
    ctx->handles.clear();
  } else if (ctx->domain->conn) {
    ctx->domain->conn->Close();
    ctx->domain->conn.reset();
  }
  return TBS_SUCCESS;
}

// Rejects bad arguments before taking the Domain, so they cost no TPM traffic. Success means that
// the TPM answered; its own response code is inside the result and is not examined here.
TBS_RESULT Tbsip_Submit_Command(TBS_HCONTEXT handle, uint32_t locality, uint32_t priority,
                                const uint8_t* command, uint32_t command_size, uint8_t* result,
                                uint32_t* result_size) {
  auto ctx = Find(handle);
  if (!ctx) return TBS_E_INVALID_CONTEXT;
  if (locality != TBS_COMMAND_LOCALITY_ZERO) return TBS_E_BAD_PARAMETER;
  if (priority != TBS_COMMAND_PRIORITY_LOW && priority != TBS_COMMAND_PRIORITY_NORMAL &&
      priority != TBS_COMMAND_PRIORITY_HIGH && priority != TBS_COMMAND_PRIORITY_SYSTEM)
    return TBS_E_BAD_PARAMETER;
  // Ten bytes are a full header: tag, length and command code. The length is read from it further
  // down, so this check must come first.
  if (!command || command_size < 10) return TBS_E_BAD_PARAMETER;
  if (command_size > kMaxCommandSize) return TBS_E_BUFFER_TOO_LARGE;
  if (!result || !result_size) return TBS_E_INVALID_OUTPUT_POINTER;
  std::span<const uint8_t> cmd(command, command_size);
  if (U32At(command + 2) != command_size) return TBS_E_BAD_PARAMETER;

  Hold hold(ctx->domain);
  auto rsp = Send(hold.domain(), cmd);
  if (!rsp.ok()) return TBS_E_IOERROR;
  // A response must say its own length: anything else is not a TPM's.
  if (rsp->size() < 10 || rsp->size() > kMaxCommandSize || U32At(rsp->data() + 2) != rsp->size())
    return TBS_E_IOERROR;
  // Recorded before the caller's buffer is checked: the command has already run, and an object
  // whose response does not fit must still be flushed at close.
  if (ctx->domain->shared) Track(*ctx, cmd, *rsp);
  if (*result_size < rsp->size()) return TBS_E_INSUFFICIENT_BUFFER;
  std::memcpy(result, rsp->data(), rsp->size());
  *result_size = static_cast<uint32_t>(rsp->size());
  return TBS_SUCCESS;
}

// Reads the log from the kernel's file, so it takes no Domain lock and sends nothing to the TPM.
TBS_RESULT Tbsi_Get_TCG_Log(TBS_HCONTEXT handle, uint8_t* output, uint32_t* output_size) {
  auto ctx = Find(handle);
  if (!ctx) return TBS_E_INVALID_CONTEXT;
  if (!output_size) return TBS_E_BAD_PARAMETER;
  if (ctx->device.kernel_name.empty()) return TBS_E_NO_EVENT_LOG;
  // The file's size is not known before it is read, so each call reads it
  // whole.
  std::string file =
      Roots().second + "/" + ctx->device.kernel_name + "/binary_bios_measurements";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? TBS_E_ACCESS_DENIED : TBS_E_NO_EVENT_LOG;
  std::vector<uint8_t> log;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return TBS_E_IOERROR;
    }
    if (n == 0) break;
    // Checked before appending, so the copy in memory stays within the limit even if the file goes
    // on.
    if (log.size() + static_cast<size_t>(n) > kMaxEventLog) {
      ::close(fd);
      return TBS_E_BUFFER_TOO_LARGE;
    }
    log.insert(log.end(), buf, buf + n);
  }
  ::close(fd);
  if (log.empty()) return TBS_E_NO_EVENT_LOG;
  uint32_t size = static_cast<uint32_t>(log.size());
  // Size query: whatever *output_size held before is ignored and overwritten.
  if (!output) {
    *output_size = size;
    return TBS_SUCCESS;
  }
  if (*output_size < size) {
    *output_size = size;
    return TBS_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(output, log.data(), size);
  *output_size = size;
  return TBS_SUCCESS;
}

Batch::Batch(TBS_HCONTEXT context) {
  // The Hold is kept as shared_ptr<void>, whose deleter still runs ~Hold, so the header need not
  // know the type. As the lock belongs to a thread, a Batch must end on the thread that made it.
  if (auto ctx = Find(context)) held_ = std::make_shared<Hold>(ctx->domain);
}

Batch::~Batch() = default;

base::Result<tpm2::Bytes> ContextTransport::Submit(std::span<const uint8_t> command) {
  tpm2::Bytes response(kMaxCommandSize);
  // Tbsip_Submit_Command refuses longer responses itself, so this buffer cannot turn out too
  // small.
  uint32_t size = kMaxCommandSize;
  TBS_RESULT r = Tbsip_Submit_Command(context_, TBS_COMMAND_LOCALITY_ZERO,
                                      TBS_COMMAND_PRIORITY_NORMAL, command.data(),
                                      static_cast<uint32_t>(command.size()), response.data(), &size);
  if (r != TBS_SUCCESS) return base::Errorf("TPM services: %s", ResultName(r));
  response.resize(size);
  return response;
}

std::string ResultName(TBS_RESULT result) {
  static constexpr const char* kNames[] = {
      "TBS_E_INTERNAL_ERROR",       "TBS_E_BAD_PARAMETER",
      "TBS_E_INVALID_OUTPUT_POINTER", "TBS_E_INVALID_CONTEXT",
      "TBS_E_INSUFFICIENT_BUFFER",  "TBS_E_IOERROR",
      "TBS_E_INVALID_CONTEXT_PARAM", "TBS_E_SERVICE_NOT_RUNNING",
      "TBS_E_TOO_MANY_TBS_CONTEXTS", "TBS_E_TOO_MANY_RESOURCES",
      "TBS_E_SERVICE_START_PENDING", "TBS_E_PPI_NOT_SUPPORTED",
      "TBS_E_COMMAND_CANCELED",     "TBS_E_BUFFER_TOO_LARGE",
      "TBS_E_TPM_NOT_FOUND",        "TBS_E_SERVICE_DISABLED",
      "TBS_E_NO_EVENT_LOG",         "TBS_E_ACCESS_DENIED",
      "TBS_E_PROVISIONING_NOT_ALLOWED", "TBS_E_PPI_FUNCTION_UNSUPPORTED",
      "TBS_E_OWNERAUTH_NOT_FOUND",  "TBS_E_PROVISIONING_INCOMPLETE"};
  if (result == TBS_SUCCESS) return "TBS_SUCCESS";
  // The table follows the codes without gaps: 0x8028400F minus 0x80284001 is 14, the index of
  // "TBS_E_TPM_NOT_FOUND". A new name has to keep its place and the upper bound has to match.
  if (result >= 0x80284001 && result <= 0x80284016) return kNames[result - 0x80284001];
  return base::Sprintf("0x%08X", result);
}

void SetSystemRoots(std::string sysfs, std::string securityfs) {
  std::lock_guard lock(roots_mu);
  sysfs_root = std::move(sysfs);
  securityfs_root = std::move(securityfs);
}

}  // namespace klev::tbs

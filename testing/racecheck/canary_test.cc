// Races of our own that the checker must report even where a library's
// frames are on the stack: in a handler that gRPC's threads run, and in
// code that OpenSSL calls back from two threads sharing one of its objects.
// The suppressions drop what happens inside gRPC, Abseil and OpenSSL; a
// suppression that matched any frame of a stack would drop these too, and
// the case would fail. Each race runs in a child process: the checker ends
// a program at its first report.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/memslog/service.h"

namespace {

using namespace std::chrono_literals;

// Two threads write *counter unordered, a few rounds: each round ends when
// both have arrived (or a few seconds passed). Relaxed: the rendezvous must
// not order the writes. The checker remembers a few accesses per word and
// may forget one, so one round alone is not always reported.
template <class T>
void WriteInRounds(T* counter, std::atomic<int>& arrived) {
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    *counter = *counter + 1;
    arrived.fetch_add(1, std::memory_order_relaxed);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (arrived.load(std::memory_order_relaxed) < 2 * round &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  *counter = *counter + 1;
}

// The handler counts in a plain integer: two calls at once on two of gRPC's
// threads write it unordered.
class RacyLogs final : public klev::memslog::UnimplementedServiceServer {
 public:
  grpc::Status Stream(grpc::ServerContext*, const ::memslog::StreamRequest*,
                      grpc::ServerWriter<::memslog::Record>*) override {
    // In rounds: the runtime may start the second thread from the first,
    // which orders what the first wrote before.
    WriteInRounds(&calls_, arrived_);
    return grpc::Status::OK;
  }

 private:
  // Apart: the spinning loads of the rendezvous would push the writes out
  // of the accesses the checker keeps for a word.
  alignas(64) int calls_ = 0;
  alignas(64) std::atomic<int> arrived_{0};
};

void CallTwiceAtOnce() {
  RacyLogs service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto channel = server->InProcessChannel({});
  auto call = [&] {
    grpc::internal::RpcMethod method(klev::memslog::kStreamMethod,
                                     grpc::internal::RpcMethod::SERVER_STREAMING, channel);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    ::memslog::StreamRequest req;
    std::unique_ptr<grpc::ClientReader<::memslog::Record>> reader(
        grpc::internal::ClientReaderFactory<::memslog::Record>::Create(channel.get(), method, &cc,
                                                                       req));
    ::memslog::Record rec;
    while (reader->Read(&rec)) {
    }
    (void)reader->Finish();
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  server->Shutdown();
}

// A sink that counts in its state, unlocked, as the handler above.
struct Counted {
  alignas(64) long bytes = 0;
  alignas(64) std::atomic<int> arrived{0};
};

int CountingWrite(BIO* bio, const char*, int len) {
  auto* c = static_cast<Counted*>(BIO_get_data(bio));
  WriteInRounds(&c->bytes, c->arrived);
  return len;
}

// Hands one BIO to a second thread and writes through it from both.
void WriteFromTwoThreads() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "counted");
  BIO_meth_set_write(method, CountingWrite);
  Counted counted;
  BIO* bio = BIO_new(method);
  BIO_set_data(bio, &counted);
  BIO_set_init(bio, 1);
  std::thread other([bio] { (void)BIO_write(bio, "other", 5); });
  (void)BIO_write(bio, "mine", 4);
  other.join();
  BIO_free(bio);
  BIO_meth_free(method);
}

// A child of this program runs the race that KLEV_RACE_CANARY names, before
// the tests, and exits 0 unless the checker ends it first.
constexpr char kCanaryVariable[] = "KLEV_RACE_CANARY";

const bool kIsChild = [] {
  const char* which = std::getenv(kCanaryVariable);
  if (!which) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::string_view(which) == "grpc")
      CallTwiceAtOnce();
    else
      WriteFromTwoThreads();
  }
  std::_Exit(0);
}();

// The exit status and standard error of a child running that race.
std::pair<int, std::string> RunChild(const char* which) {
  int p[2];
  if (::pipe(p) != 0) return {-1, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    ::setenv(kCanaryVariable, which, 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_list_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, err};
}

// The checker reports the race, in our frame, ending the child. It misses
// it in some processes (about one in ten here: a start-up order of the
// runtime's threads that leaves it nothing to compare), so a few children
// may try; one that dies of another report fails at once.
void ExpectReported(const char* which, std::string_view frame) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto [status, err] = RunChild(which);
    bool died = WIFEXITED(status) && WEXITSTATUS(status) != 0;
    bool race = err.find("ThreadSanitizer: data race") != std::string::npos;
    if (died && race && err.find(frame) != std::string::npos) return;
    ASSERT_FALSE(died && race) << "another race was reported first:\n" << err;
    last = err;
  }
  ADD_FAILURE() << "the checker reported no race in " << frame << ":\n" << last;
}

TEST(RaceCanary, AHandlerThatGRPCRunsIsChecked) { ExpectReported("grpc", "RacyLogs::Stream"); }

TEST(RaceCanary, CodeThatOpenSSLCallsBackIsChecked) { ExpectReported("openssl", "CountingWrite"); }

}  // namespace

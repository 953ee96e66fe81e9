// A session helper for the tests: serves the scripted endpoint reloader on
// its standard input and output, as the agent's session helper does.
//
//   test_helper [--stderr N] [--exit CODE] [--ignore-eof] [--log-dir DIR]
//
// --stderr writes N bytes ("0123456789" repeated) to standard error first;
// --exit then ends at once with CODE; --ignore-eof keeps running after the
// connection ends.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/context.h"
#include "internal/platform/usersession/scripted_reloader_testing.h"
#include "internal/stdioconn/stdioconn.h"
#include "slog/handler.h"
#include "slog/logger.h"
#include "vistrolix/grpcware/grpcware.h"

int main(int argc, char** argv) {
  using namespace klev;
  size_t noise = 0;
  int exit_code = -1;
  bool ignore_eof = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stderr" && i + 1 < argc) noise = std::stoul(argv[++i]);
    else if (a == "--exit" && i + 1 < argc) exit_code = std::atoi(argv[++i]);
    else if (a == "--ignore-eof") ignore_eof = true;
    else if (a == "--log-dir" && i + 1 < argc) ++i;
  }
  if (noise) {
    std::string text;
    for (size_t i = 0; i < noise; ++i) text += static_cast<char>('0' + i % 10);
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(2, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  if (exit_code >= 0) return exit_code;

  auto conn = stdioconn::New(base::UniqueFd(::dup(0)), base::UniqueFd(::dup(1)));
  auto listener = stdioconn::Listen(conn);
  usersession::testing::ScriptedReloader reloader;
  grpc::ServerBuilder builder;
  klev::corvane::RegisterEndpointReloaderServer(builder, &reloader);
  slog::Logger quiet(slog::DiscardHandler());
  auto server = grpcware::Server::Build(builder, {grpcware::WithLogger(quiet)});
  (void)grpcware::Serve(base::Background(), listener, *server, {grpcware::WithLogger(quiet)});
  if (ignore_eof)
    while (true) ::pause();
  return 0;
}

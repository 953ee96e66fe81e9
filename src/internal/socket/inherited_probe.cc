// Started by systemd-socket-activate in the tests: reports what Inherited
// finds under the name in argv[1], and answers one connection.
//
// With "--listen ADDRESS FOLDER", run as another user: binds the pipe
// address with FOLDER as its own pipe folder, prints "listen=ok" or the
// error, and exits.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "internal/socket/socket.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string_view(argv[1]) == "--listen") {
    if (argc < 4) return 2;
    klev::localsocket::SetPipeFolders({argv[3], argv[3]});
    auto ln = klev::localsocket::Listen(klev::base::Background(), argv[2]);
    std::printf("listen=%s\n", ln.ok() ? "ok" : ln.error().Message().c_str());
    if (ln.ok()) (void)(*ln)->Close();
    return 0;
  }
  auto r = klev::localsocket::Inherited(argv[1]);
  if (!r.ok()) {
    std::printf("error=%s\n", r.error().Message().c_str());
    return 0;
  }
  std::printf("found=%d\n", r->found ? 1 : 0);
  if (r->found) {
    std::printf("addr=%s\n", r->listener->Addr().address.c_str());
    auto again = klev::localsocket::Inherited(argv[1]);
    std::printf("same=%d\n", again.ok() && again->listener == r->listener ? 1 : 0);
  }
  std::fflush(stdout);
  if (r->found) {
    auto c = r->listener->Accept();
    if (c.ok()) (void)!write(c->fd.get(), "hi", 2);
    (void)r->listener->Close();
  }
  return 0;
}

// The login's callback server on its own, as Run serves it: GET (and
// HEAD) of the root path with the bound address as Host, 403, 404, 405
// and 422 for anything else, the first valid callback offered into the
// hand-over channel without blocking and answered 200, every later one
// 410. Handlers run on the server's connection threads; the one-shot
// guard makes the offer happen once however many arrive together.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "corvane/ipc.pb.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace klev::httpware {
class Server;
}

namespace klev::login {

class LoginServer {
 public:
  // host: the bound "127.0.0.1:<port>" that the Host header must name.
  LoginServer(std::string host, std::shared_ptr<base::Channel<::corvane::BootstrapRequest>> ch);
  ~LoginServer();
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;

  httpware::Server& server() { return *server_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  std::string host_;
  std::shared_ptr<base::Channel<::corvane::BootstrapRequest>> ch_;
  std::once_flag once_;
  std::unique_ptr<httpware::Server> server_;
};

}  // namespace klev::login

// The login's callback server on its own, as Run serves it: GET (and
// HEAD) of the run's secret path with the bound address as Host; 404 for
// every other path (the root's too), then 403, 405 and 422 for anything
// else; the first valid callback offered into the hand-over channel
// without blocking and answered 200, every later one 410. Any local user
// can connect to a loopback port, so only the secret, which the login link
// alone carries to the web application and so to the browser, tells the
// real callback from a forged one. Handlers run on the server's connection
// threads; the one-shot guard makes the offer happen once however many
// arrive together.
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
  // host: the bound "127.0.0.1:<port>" that the Host header must name;
  // secret: the path element the callback must have ("/<secret>", with or
  // without a final "/").
  LoginServer(std::string host, std::string secret,
              std::shared_ptr<base::Channel<::corvane::BootstrapRequest>> ch);
  ~LoginServer();
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;

  httpware::Server& server() { return *server_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  bool IsCallbackPath(const std::string& path) const;

  std::string host_;
  std::string secret_;
  std::shared_ptr<base::Channel<::corvane::BootstrapRequest>> ch_;
  std::once_flag once_;
  std::unique_ptr<httpware::Server> server_;
};

}  // namespace klev::login

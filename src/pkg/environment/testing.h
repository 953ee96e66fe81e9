// A local HTTP server on 127.0.0.1 for the tests of this folder: it plays
// the metadata services, the OpenID configuration and the key sets, and
// records what it was asked.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klev::environment::testing {

struct Seen {
  std::string method, path, query;
  httplib::Headers headers;
};

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LocalServer() = default;
  ~LocalServer() { Stop(); }

  // Registers before Start.
  void Get(const std::string& path, Handler h) { srv_.Get(path, Wrap(std::move(h))); }
  void Put(const std::string& path, Handler h) { srv_.Put(path, Wrap(std::move(h))); }

  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Seen& s : seen_) n += s.path == path;
    return n;
  }
  std::vector<Seen> For(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }

 private:
  Handler Wrap(Handler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // The raw query, in the order the client wrote it.
        size_t q = req.target.find('?');
        seen_.push_back({req.method, req.path,
                         q == std::string::npos ? std::string() : req.target.substr(q + 1),
                         req.headers});
      }
      h(req, res);
    };
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace klev::environment::testing

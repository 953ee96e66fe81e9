// How a tunnel's connection reaches its relay: TCP with a time-out, the
// environment's HTTPS proxy, socket time-outs, and OpenSSL's error text.
//
//   auto fd = Dial(host, port, transport.dial_timeout);
//   SetTimeouts(fd->get(), transport.tls_handshake_timeout);
//
// Each call works on its own arguments: safe from any thread (OpenSSLError
// reads the calling thread's OpenSSL error queue).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/net.h"
#include "base/result.h"
#include "crypto/x509/url.h"

namespace klev::relaytunnel {

// The oldest entry of the thread's OpenSSL error queue, which is cleared.
std::string OpenSSLError();
void SetNonBlocking(int fd, bool on);
// Dials host:port, trying each address until one answers within timeout.
base::Result<base::UniqueFd> Dial(const std::string& host, const std::string& port,
                                  std::chrono::milliseconds timeout);
// Send and receive time-outs of a blocking socket; zero for none.
void SetTimeouts(int fd, std::chrono::milliseconds t);
// The environment's proxy for an https relay, if any; one that does not
// parse is no proxy.
std::optional<x509::URL> EnvironmentProxy(const std::string& host, const std::string& port);

}  // namespace klev::relaytunnel

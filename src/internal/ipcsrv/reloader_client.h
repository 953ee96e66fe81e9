// A user's endpoint reloader reached over a UNIX socket the server dialled
// itself, after checking who owns the socket and who answers on it.
//
//   KLEV_ASSIGN_OR_RETURN(auto client, ipcsrv::DialReloader(path, uid));
//   agent->AddReloader(ctx, name, client);
//
// The client is safe from any thread; Close releases the connection and
// makes later calls fail with Unavailable.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "pkg/agent/interface.h"

namespace klev::ipcsrv {

// Refusals of DialReloader that are the caller's fault, not the server's.
class ReloaderRefused final : public base::ErrorValue {
 public:
  explicit ReloaderRefused(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The socket file at path must be a socket (not a symbolic link) owned by
// uid, and the process that answers on it must run as uid; the client's
// connection is that very descriptor. The path is looked up and connected
// to with uid's rights (its account's groups), and every refusal
// (ReloaderRefused) has the one text "%q is not a reloader socket of the
// calling user", so that a caller learns nothing of files it could not see. A non-empty owner_sid names the user
// whose session the reloader serves (endpoint::UserSIDProvider): the keys
// made for that session are that user's.
base::Result<agent::ReloaderClientPtr> DialReloader(const std::string& path, uid_t uid,
                                                    std::string owner_sid = "");

}  // namespace klev::ipcsrv

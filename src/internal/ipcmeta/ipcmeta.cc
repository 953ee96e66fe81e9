/*
 * Carries the caller's SID from a client's context into call metadata, and on the server accepts
 * it only if it matches the uid of the socket peer.
 */
#include "internal/ipcmeta/ipcmeta.h"

#include <memory>

#include "internal/windows/securityid/securityid.h"
#include "vistrolix/grpcware/grpcware.h"

namespace klev::ipcmeta {
namespace {
const base::ContextKey<Metadata> kOutgoingKey{"ipcmeta.outgoing"};
}  // namespace

base::Context WithCallerID(const base::Context& ctx, std::string_view id) {
  if (id.empty()) return ctx;
  // A copy is extended, so the parent context keeps its own metadata; an id added earlier stays in
  // front of the new one.
  Metadata md = OutgoingMetadata(ctx);
  md.emplace_back(kCallerIDKey, std::string(id));
  return base::WithValueErased(ctx, &kOutgoingKey, std::make_shared<const Metadata>(std::move(md)));
}

Metadata OutgoingMetadata(const base::Context& ctx) {
  const Metadata* md = ctx.Value(kOutgoingKey);
  return md ? *md : Metadata{};
}

void AttachOutgoing(const base::Context& ctx, grpc::ClientContext* call) {
  if (!call) return;
  for (const auto& [k, v] : OutgoingMetadata(ctx)) call->AddMetadata(k, v);
}

std::optional<std::string> CallerID(const grpc::ServerContext* call) {
  if (!call) return std::nullopt;
  const auto& md = call->client_metadata();
  auto it = md.lower_bound(kCallerIDKey);  // the first value given
  // lower_bound stops at the next key when this one is absent, so the key is compared as well as
  // the end.
  if (it == md.end() || it->first != kCallerIDKey || it->second.empty()) return std::nullopt;
  std::string id(it->second.data(), it->second.size());
  auto cred = grpcware::PeerCredOf(call);
  if (!cred) return std::nullopt;  // a transport that names no caller
  if (!securityid::EqualText(id, securityid::FromUID(cred->uid).String())) return std::nullopt;
  // The client's spelling is returned, so its letter case may differ from the SID built here.
  return id;
}

}  // namespace klev::ipcmeta

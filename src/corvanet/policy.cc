#include "corvanet/policy.h"

#include <string>
#include <string_view>
#include <unordered_set>

namespace klev::corvanet {
namespace {

void DeduplicateList(google::protobuf::RepeatedPtrField<std::string>* list) {
  if (list->size() < 2) return;
  google::protobuf::RepeatedPtrField<std::string> kept;
  kept.Reserve(list->size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(static_cast<size_t>(list->size()));
  for (std::string& name : *list) {
    // The views point into list, whose strings stay put until the swap.
    if (seen.insert(name).second) *kept.Add() = name;
  }
  list->Swap(&kept);
}

void Deduplicate(::corvanet::X509Names* names) {
  DeduplicateList(names->mutable_dns());
  DeduplicateList(names->mutable_ips());
  DeduplicateList(names->mutable_emails());
  DeduplicateList(names->mutable_uris());
  DeduplicateList(names->mutable_common_names());
}

void Deduplicate(::corvanet::SSHHostNames* names) {
  DeduplicateList(names->mutable_dns());
  DeduplicateList(names->mutable_ips());
  DeduplicateList(names->mutable_principals());
}

void Deduplicate(::corvanet::SSHUserNames* names) {
  DeduplicateList(names->mutable_emails());
  DeduplicateList(names->mutable_principals());
}

// Visits allow, then deny, of one subject; mutable_*() is called only on a
// part that is present, so nothing absent is created.
template <class Subject>
void DeduplicateSubject(Subject* subject) {
  if (subject->has_allow()) Deduplicate(subject->mutable_allow());
  if (subject->has_deny()) Deduplicate(subject->mutable_deny());
}

}  // namespace

void Deduplicate(::corvanet::Policy* policy) {
  if (policy == nullptr) return;
  if (policy->has_x509()) DeduplicateSubject(policy->mutable_x509());
  if (policy->has_ssh()) {
    auto* ssh = policy->mutable_ssh();
    if (ssh->has_host()) DeduplicateSubject(ssh->mutable_host());
    if (ssh->has_user()) DeduplicateSubject(ssh->mutable_user());
  }
}

}  // namespace klev::corvanet

#include "rpc/schema/enum.h"

#include <google/protobuf/descriptor.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace klev::schema {
namespace {

struct Tables {
  std::map<int, std::string> names;
  std::map<std::string, int, std::less<>> values;
};

// Tables per enum type, built on first use. Entries are never removed, so a
// reference handed out stays valid.
const Tables& TablesOf(const google::protobuf::EnumDescriptor* type) {
  static std::mutex mu;
  static auto* cache =
      new std::unordered_map<const google::protobuf::EnumDescriptor*, std::unique_ptr<Tables>>();
  std::lock_guard lock(mu);
  auto& slot = (*cache)[type];
  if (!slot) {
    slot = std::make_unique<Tables>();
    for (int i = 0; i < type->value_count(); ++i) {
      const auto* v = type->value(i);
      // With aliases the first declared name keeps the number.
      slot->names.emplace(v->number(), v->name());
      slot->values.emplace(v->name(), v->number());
    }
  }
  return *slot;
}

}  // namespace

std::string EnumString(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

const std::map<int, std::string>& EnumNames(const google::protobuf::EnumDescriptor* type) {
  return TablesOf(type).names;
}

const std::map<std::string, int, std::less<>>& EnumValues(
    const google::protobuf::EnumDescriptor* type) {
  return TablesOf(type).values;
}

}  // namespace klev::schema

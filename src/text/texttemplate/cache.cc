/*
 * Keeps parsed templates in a process-wide table, so that repeated requests for the same text skip
 * parsing. ParseCached looks up a key made from all its inputs, parses on a miss and stores the
 * result; failed parses are not stored.
 */
#include <mutex>
#include <unordered_map>

#include "text/texttemplate/template.h"

namespace klev::texttemplate {

namespace {

struct Entry {
  std::shared_ptr<const FuncMap> funcs;  // keeps the map's address unique while cached
  Limits limits;
  Template tmpl;
};

constexpr size_t kMaxEntries = 256;

std::mutex g_mu;
std::unordered_map<std::string, Entry>& Cache() {
  static auto* cache = new std::unordered_map<std::string, Entry>();
  return *cache;
}

std::string Key(const std::string& name, std::string_view text, const FuncMap* funcs,
                const Limits& l) {
  std::string key;
  key.reserve(name.size() + text.size() + 64);
  key += std::to_string(reinterpret_cast<uintptr_t>(funcs));
  key += ':';
  key += std::to_string(l.max_output) + ':' + std::to_string(l.max_range_iterations) + ':' +
         std::to_string(l.max_depth) + ':' + std::to_string(l.max_value_size) + ':';
  // The length prefix separates name from text: "a" with "bc" and "ab" with "c" would otherwise
  // give the same key.
  key += std::to_string(name.size());
  key += ':';
  key += name;
  key.append(text);
  return key;
}

}  // namespace

base::Result<Template> ParseCached(const std::string& name, std::string_view text,
                                   const std::shared_ptr<const FuncMap>& funcs, Limits limits) {
  std::string key = Key(name, text, funcs.get(), limits);
  {
    std::lock_guard lock(g_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second.tmpl;
  }
  // Parsed without the lock. Two threads may parse the same text; emplace keeps the first entry.
  KLEV_ASSIGN_OR_RETURN(Template t, Template::Parse(name, text, funcs, limits));
  std::lock_guard lock(g_mu);
  auto& cache = Cache();
  // Empties the whole table when full.
  if (cache.size() >= kMaxEntries) cache.clear();
  cache.emplace(std::move(key), Entry{funcs, limits, t});
  return t;
}

}  // namespace klev::texttemplate

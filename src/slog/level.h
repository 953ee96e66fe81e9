// Log levels: integers where debug is -4, info 0, warn 4 and error 8, with
// any value in between allowed ("INFO+2" is 2, "DEBUG-2" is -6).
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::slog {

class Level {
 public:
  constexpr Level() = default;
  constexpr Level(int64_t v) : v_(v) {}  // NOLINT: levels read as numbers

  constexpr int64_t value() const { return v_; }
  // "DEBUG", "INFO", "WARN", "ERROR", with a signed offset for levels in
  // between ("INFO+2", "ERROR+1", "DEBUG-2").
  std::string String() const;
  // The same with the short labels "DBG", "INF", "WRN" and "ERR".
  std::string ShortString() const;
  // Writes String() (or ShortString()) into buf, which holds at least
  // kMaxLabel bytes; returns the length.
  static constexpr size_t kMaxLabel = 32;
  size_t Label(char* buf, bool short_label) const;

  friend constexpr auto operator<=>(Level a, Level b) = default;
  friend constexpr bool operator==(Level a, Level b) = default;

 private:
  int64_t v_ = 0;
};

inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarn{4};
inline constexpr Level LevelError{8};

// Parses a level name in any letter case, optionally followed directly by a
// signed decimal offset: "warn", "DEBUG", "warn+1" (5), "debug-2" (-6).
base::Result<Level> ParseLevel(std::string_view text);

// A source of the minimum level; handlers ask it for every record.
class Leveler {
 public:
  virtual ~Leveler() = default;
  virtual Level GetLevel() const = 0;
};

using LevelerPtr = std::shared_ptr<const Leveler>;

// A fixed level as a level source.
LevelerPtr LevelerFor(Level level);

// A level that may change while handlers use it.
class LevelVar final : public Leveler {
 public:
  explicit LevelVar(Level level = LevelInfo) : v_(level.value()) {}
  Level GetLevel() const override { return Level(v_.load(std::memory_order_relaxed)); }
  void Set(Level level) { v_.store(level.value(), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_;
};

}  // namespace klev::slog

/*
 * Names power events and supplies a monitor that has none to report. The monitor shares its
 * channel with whoever called Events, so closing it at the end of Start is what releases a blocked
 * receiver.
 */
#include "pkg/pwrmon/pwrmon.h"

#include "base/format.h"
#include "vistrolix/logware/logware.h"

namespace klev::pwrmon {

namespace {

class Monitor final : public PowerMonitor {
 public:
  explicit Monitor(slog::Logger logger)
      : events_(std::make_shared<base::Channel<Event>>(kEventCapacity)),
        logger_(std::move(logger)) {}

  std::shared_ptr<base::Channel<Event>> Events() override { return events_; }

  base::Error Start(const base::Context& ctx) override {
    logger_.Info("power event monitoring not supported on this platform");
    ctx.Done().Wait();
    events_->Close();
    return {};
  }

 private:
  std::shared_ptr<base::Channel<Event>> events_;
  slog::Logger logger_;
};

}  // namespace

std::string String(Event e) {
  switch (e) {
    case Event::Sleep:
      return "sleep";
    case Event::Wake:
      return "wake";
  }
  // Reached for a number cast to Event that matches no enumerator: 3 gives "unknown(3)". The
  // switch has no default.
  return base::Sprintf("unknown(%d)", static_cast<int>(e));
}

std::unique_ptr<PowerMonitor> New(const slog::Logger& logger) {
  slog::Logger log = logger ? logger.With("logger", "pwrmon")
                            : logware::Logger(logware::WithName("pwrmon"));
  return std::make_unique<Monitor>(std::move(log));
}

}  // namespace klev::pwrmon

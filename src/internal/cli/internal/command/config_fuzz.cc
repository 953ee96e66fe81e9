// The configuration file's decoders on outside input, then the values bound
// to a command's flags. KLEV_CONFIG_TYPE names the format of the target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cli/internal/command/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  namespace command = klev::command;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = command::ParseConfig(KLEV_CONFIG_TYPE, text);
  if (!config.ok()) return 0;
  for (const auto& [key, value] : config->values()) (void)value.Format();
  command::Command cmd("start");
  auto& f = cmd.Flags();
  f.String("kms", "", "");
  f.Bool("json", false, "");
  f.Duration("timeout", std::chrono::seconds(1), "");
  f.StringSlice("contact", {}, "");
  f.StringToString("label", {}, "");
  f.Enum("format", "pem", {"pem", "der"}, "");
  (void)command::BindConfigValues(cmd, *config);
  return 0;
}

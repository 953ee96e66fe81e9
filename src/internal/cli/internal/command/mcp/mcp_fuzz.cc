// What an upstream MCP server sends the tools listing: lines of the stdio
// framing, each read as a frame; requests get their reply, answers go to
// the requests that wait (ids 1 to 3), and the text gets its hint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/cli/internal/command/mcp/mcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  namespace mcp = klev::mcpcmd;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  mcp::Answers answers;
  for (int64_t id = 1; id <= 3; ++id) answers.Expect(id);
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    std::string_view line = rest.substr(0, nl);
    mcp::Frame f = mcp::ParseFrame(line);
    if (f.kind == mcp::Frame::Kind::kRequest) {
      (void)mcp::ReplyTo(f.message).dump();
    } else if (f.kind == mcp::Frame::Kind::kAnswer) {
      (void)answers.Deliver(f.id, std::move(f.message));
      if (answers.Kept() > 3) std::abort();
      if (f.id == 2) (void)answers.Take(2);
    }
    (void)mcp::ClassifySessionError(klev::base::New(std::string(line)), false);
  }
  for (int64_t id = 1; id <= 3; ++id) answers.Forget(id);
  if (answers.Kept() != 0 || answers.Waiting() != 0) std::abort();
  return 0;
}

// What any local user (the stdio framing of a relayed MCP session) and the
// gateway (its event streams) send the MCP relay's parsers. The first byte
// picks the parser (bit 0: the event-stream parser, else the stdio
// decoder) and the size of the pieces the rest arrives in (1 to 128
// bytes), since neither parser may depend on where a read ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/ipcsrv/mcp.h"

namespace {

namespace mcp = klev::ipcsrv::mcp;

// The events of the whole input, fed in pieces of the given size; nothing
// after an error.
std::vector<mcp::SSEEvent> Events(std::string_view in, size_t piece, bool* failed) {
  mcp::SSEParser p;
  std::vector<mcp::SSEEvent> all;
  *failed = false;
  for (size_t at = 0; at < in.size(); at += piece) {
    auto got = p.Feed(in.substr(at, piece));
    if (!got.ok()) {
      *failed = true;
      break;
    }
    for (auto& e : *got) {
      // The last event id is the last one an event carried.
      if (!e.id.empty() && p.LastEventID() != e.id && &e == &got->back()) std::abort();
      all.push_back(std::move(e));
    }
  }
  return all;
}

bool Same(const std::vector<mcp::SSEEvent>& a, const std::vector<mcp::SSEEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id) return false;
  return true;
}

void Stream(std::string_view in, size_t piece) {
  mcp::StreamDecoder dec;
  size_t fed = 0;
  while (fed < in.size()) {
    std::string_view chunk = in.substr(fed, piece);
    dec.Feed(chunk);
    fed += chunk.size();
    while (true) {
      auto m = dec.Next();
      if (!m.ok()) return;  // the relay ends the session here
      if (!*m) break;
      // A message is JSON text taken from the bytes as they came.
      if ((*m)->text.empty() || in.substr(0, fed).find((*m)->text) == std::string_view::npos)
        std::abort();
      (void)(*m)->json.dump();
    }
  }
  (void)dec.Pending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t sel = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t piece = static_cast<size_t>(sel >> 1) + 1;
  if (sel & 1) {
    bool whole_failed = false, pieces_failed = false;
    auto whole = Events(in, in.size() + 1, &whole_failed);
    auto pieces = Events(in, piece, &pieces_failed);
    // The parser reads byte by byte: the pieces change nothing.
    if (whole_failed != pieces_failed || !Same(whole, pieces)) std::abort();
  } else {
    Stream(in, piece);
  }
  return 0;
}

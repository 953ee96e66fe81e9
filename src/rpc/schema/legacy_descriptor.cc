/*
 * Turns a type's descriptor into the compressed form of its whole file plus the path to the type
 * inside it. LegacyDescriptorOf joins the two parts: GzippedFileDescriptor serialises and
 * compresses the file once and keeps the bytes in a process-wide cache, while IndexPath is worked
 * out anew on each call.
 */
#include "rpc/schema/legacy_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace klev::schema {
namespace {

// gzip with the default level. Compressing bytes in memory fails only when
// memory runs out, which ends the process anyway.
std::string Gzip(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  // deflateBound gives the largest size the output can reach, so one deflate call with Z_FINISH
  // has room to complete; the string is then cut to the bytes written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) std::abort();
  return out;
}

struct Compressed {
  std::once_flag once;
  std::string bytes;
};

}  // namespace

std::string_view GzippedFileDescriptor(const google::protobuf::FileDescriptor* file) {
  static std::mutex mu;
  static auto* cache = new std::map<const google::protobuf::FileDescriptor*,
                                    std::unique_ptr<Compressed>>();
  Compressed* entry;
  {
    std::lock_guard lock(mu);
    auto& slot = (*cache)[file];
    if (!slot) slot = std::make_unique<Compressed>();
    // The pointer outlives the lock because entries sit on the heap and are never erased, even as
    // the map grows.
    entry = slot.get();
  }
  // Outside the map's lock: compressing one file does not hold up another.
  std::call_once(entry->once, [&] {
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    entry->bytes = Gzip(proto.SerializeAsString());
  });
  return entry->bytes;
}

std::vector<int> IndexPath(const google::protobuf::Descriptor* message) {
  std::vector<int> path;
  // Runs from the type outwards, hence the insert at the front.
  for (const auto* d = message; d; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* enumeration) {
  std::vector<int> path;
  if (enumeration->containing_type()) path = IndexPath(enumeration->containing_type());
  path.push_back(enumeration->index());
  return path;
}

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor* message) {
  return {GzippedFileDescriptor(message->file()), IndexPath(message)};
}

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor* enumeration) {
  return {GzippedFileDescriptor(enumeration->file()), IndexPath(enumeration)};
}

}  // namespace klev::schema

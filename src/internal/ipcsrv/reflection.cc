/*
 * Answers one server-reflection request from the generated descriptor pool, reading and writing
 * protobuf wire form by hand. AnswerReflection parses the bytes into a Request and switches on its
 * kind; a branch leaves either a finished body with its response field, or a file whose
 * descriptors are added after the switch. The Put helpers append to a string, and a nested message
 * is built in a string of its own first, because its length goes before its content. Nothing is
 * kept from one request to the next.
 */
#include "internal/ipcsrv/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <set>

namespace klev::ipcsrv {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

// The fields of ServerReflectionRequest and of the response's parts.
enum RequestField {
  kHost = 1,
  // ParseRequest takes everything from here to kListServices as one range, so the kinds must stay
  // contiguous.
  kFileByFilename = 3,
  kFileContainingSymbol = 4,
  kFileContainingExtension = 5,
  kAllExtensionNumbersOfType = 6,
  kListServices = 7,
};
enum ResponseField {
  kValidHost = 1,
  kOriginalRequest = 2,
  // From here to kErrorResponse the fields are alternatives: AnswerReflection writes exactly one
  // of them.
  kFileDescriptorResponse = 4,
  kAllExtensionNumbersResponse = 5,
  kListServicesResponse = 6,
  kErrorResponse = 7,
};

// A later kind in the same request overwrites name and number, so they belong to the kind that was
// read last; number stays 0 for kinds other than the extension one.
struct Request {
  std::string host;
  int kind = 0;        // the field of the request's one message, 0 for none
  std::string name;    // file, symbol or type name
  int32_t number = 0;  // the extension's number
};

// Clears name and number first, since an earlier kind may have filled them; a field that is absent
// then reads as its proto3 default.
bool ParseExtensionRequest(const std::string& in, Request* r) {
  pb::io::CodedInputStream cin(reinterpret_cast<const uint8_t*>(in.data()), int(in.size()));
  r->name.clear();
  r->number = 0;
  while (uint32_t tag = cin.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const auto type = WireFormatLite::GetTagWireType(tag);
    if (field == 1 && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::ReadBytes(&cin, &r->name)) return false;
    } else if (field == 2 && type == WireFormatLite::WIRETYPE_VARINT) {
      uint32_t v = 0;
      if (!cin.ReadVarint32(&v)) return false;
      // A negative int32 arrives as ten bytes, of which ReadVarint32 keeps the low 32 bits: -1 is
      // read as 0xFFFFFFFF and becomes -1 again here.
      r->number = int32_t(v);
    } else if (!WireFormatLite::SkipField(&cin, tag)) {
      return false;
    }
  }
  // ReadTag gives 0 both at the end of the input and on a bad tag; this tells the two apart.
  return cin.ConsumedEntireMessage();
}

bool ParseRequest(std::string_view in, Request* r) {
  pb::io::CodedInputStream cin(reinterpret_cast<const uint8_t*>(in.data()), int(in.size()));
  while (uint32_t tag = cin.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const bool bytes =
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    // A known field with another wire type is not an error: it falls through to SkipField like an
    // unknown one.
    if (bytes && (field == kHost || (field >= kFileByFilename && field <= kListServices))) {
      std::string v;
      if (!WireFormatLite::ReadBytes(&cin, &v)) return false;
      if (field == kHost) {
        r->host = std::move(v);
        continue;
      }
      // One of the request's kinds; the last one read holds, as a oneof.
      r->kind = field;
      if (field == kFileContainingExtension) {
        if (!ParseExtensionRequest(v, r)) return false;
      } else {
        r->name = std::move(v);
        r->number = 0;
      }
      continue;
    }
    if (!WireFormatLite::SkipField(&cin, tag)) return false;
  }
  return cin.ConsumedEntireMessage();
}

// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes AC 02. Zero
// still takes one byte.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out->push_back(char(v));
}

// Writes the field even when v is empty, which keeps an empty submessage present; PutString is the
// one that leaves it out.
void PutBytes(std::string* out, int field, std::string_view v) {
  PutVarint(out, uint64_t(field) << 3 | WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  PutVarint(out, v.size());
  out->append(v);
}

// A string field of proto3: absent when empty.
void PutString(std::string* out, int field, std::string_view v) {
  if (!v.empty()) PutBytes(out, field, v);
}

// An int32 field of proto3: absent when zero; a negative value takes ten
// bytes, sign-extended.
void PutInt32(std::string* out, int field, int32_t v) {
  if (v == 0) return;
  PutVarint(out, uint64_t(field) << 3 | WireFormatLite::WIRETYPE_VARINT);
  PutVarint(out, uint64_t(int64_t(v)));
}

// The file and each file it depends on, each once.
void AddFile(const pb::FileDescriptor* file, std::set<std::string>* seen, std::string* files) {
  // Marked as seen before its dependencies are visited, so a shared import is written once: if A
  // imports B and C, and both import D, the order is A, B, D, C.
  if (!seen->insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  PutBytes(files, 1, proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i), seen, files);
}

// Code is field 1 and message field 2; NOT_FOUND (5) starts the body with 08 05.
std::string ErrorResponse(grpc::StatusCode code, std::string_view message) {
  std::string out;
  PutInt32(&out, 1, int32_t(code));
  PutString(&out, 2, message);
  return out;
}

}  // namespace

// On malformed input it returns false before response is touched; every other outcome, errors
// included, returns true with response replaced.
bool AnswerReflection(std::string_view request, const std::vector<std::string>& services,
                      std::string* response) {
  Request req;
  if (!ParseRequest(request, &req)) return false;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // Starts as the error field, so a branch that finds nothing only has to fill body.
  int field = kErrorResponse;
  std::string body;
  const pb::FileDescriptor* file = nullptr;
  switch (req.kind) {
    case kFileByFilename:
      file = pool->FindFileByName(req.name);
      if (!file) body = ErrorResponse(grpc::StatusCode::NOT_FOUND, "File not found.");
      break;
    case kFileContainingSymbol:
      file = pool->FindFileContainingSymbol(req.name);
      if (!file) body = ErrorResponse(grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      break;
    case kFileContainingExtension: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(req.name);
      const pb::FieldDescriptor* ext = type ? pool->FindExtensionByNumber(type, req.number) : nullptr;
      if (!type) {
        body = ErrorResponse(grpc::StatusCode::NOT_FOUND, "Type not found.");
      } else if (!ext) {
        body = ErrorResponse(grpc::StatusCode::NOT_FOUND, "Extension not found.");
      } else {
        file = ext->file();
      }
      break;
    }
    case kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(req.name);
      if (!type) {
        body = ErrorResponse(grpc::StatusCode::NOT_FOUND, "Type not found.");
        break;
      }
      std::vector<const pb::FieldDescriptor*> exts;
      pool->FindAllExtensions(type, &exts);
      field = kAllExtensionNumbersResponse;
      PutString(&body, 1, type->full_name());
      std::string numbers;
      // The numbers share one length-delimited field: 100 and 300 give the three bytes 64 AC 02.
      for (const auto* e : exts) PutVarint(&numbers, uint64_t(int64_t(e->number())));
      if (!numbers.empty()) PutBytes(&body, 2, numbers);  // packed
      break;
    }
    case kListServices:
      field = kListServicesResponse;
      for (const auto& name : services) {
        std::string service;
        PutString(&service, 1, name);
        PutBytes(&body, 1, service);
      }
      break;
    default:
      body = ErrorResponse(grpc::StatusCode::UNIMPLEMENTED, "");
      break;
  }
  // Set only by a lookup that succeeded, and then body is still empty, so error bytes and file
  // bytes never mix.
  if (file) {
    field = kFileDescriptorResponse;
    std::set<std::string> seen;
    AddFile(file, &seen, &body);
  }
  response->clear();
  PutString(response, kValidHost, req.host);
  PutBytes(response, kOriginalRequest, request);
  // Written even with an empty body, so the client still sees which kind of answer it got: no
  // services gives 32 00.
  PutBytes(response, field, body);
  return true;
}

}  // namespace klev::ipcsrv

// The legacy descriptor form of a schema type: the gzip-compressed
// serialised FileDescriptorProto of the type's file, with the type's index
// path in that file.
//
//   auto d = schema::LegacyDescriptorOf<corvanet::Webhook>();
//   // d.gzipped_file: the gzip of "corvanet/provisioners.proto"'s descriptor
//   // d.index_path:   {23}
//
// An index path counts from 0: a top-level message or enum gives its
// position among the file's messages or enums; a nested type appends its
// position inside its parent ("corvanet.Webhook.CertType" is {23, 1}).
//
// Thread-safe. A file's compressed form is made on the first request and
// kept for the life of the process; concurrent first callers wait for that
// one compression and all get the same bytes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string_view>
#include <type_traits>
#include <vector>

namespace klev::schema {

struct LegacyDescriptor {
  std::string_view gzipped_file;  // valid for the life of the process
  std::vector<int> index_path;
};

// The gzip of the file's serialised FileDescriptorProto.
std::string_view GzippedFileDescriptor(const google::protobuf::FileDescriptor* file);

std::vector<int> IndexPath(const google::protobuf::Descriptor* message);
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* enumeration);

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor* message);
LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor* enumeration);

template <class T>
  requires std::is_base_of_v<google::protobuf::Message, T> ||
           google::protobuf::is_proto_enum<T>::value
LegacyDescriptor LegacyDescriptorOf() {
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>)
    return LegacyDescriptorOf(T::descriptor());
  else
    return LegacyDescriptorOf(google::protobuf::GetEnumDescriptor<T>());
}

}  // namespace klev::schema

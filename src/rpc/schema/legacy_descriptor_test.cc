// The legacy descriptor form: the gzip opens to the file's descriptor, is
// made once under concurrent first requests, and index paths count nested
// positions.
#include "rpc/schema/legacy_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane/config.pb.h"
#include "corvane/ipc.pb.h"
#include "corvanet/quillerod.pb.h"

namespace {

using klev::schema::GzippedFileDescriptor;
using klev::schema::LegacyDescriptorOf;

// Inflates one whole gzip stream. The checks are EXPECTs, so a bad stream marks the test as failed
// and still returns what was decoded up to then.
std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 window bits plus 16: gzip only, not zlib or raw deflate.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  // Each turn drains at most 4096 bytes. Truncated input makes inflate return something other than
  // Z_OK, so the loop ends and the Z_STREAM_END check below fails.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Nothing may follow the gzip trailer; extra bytes would be left unread here.
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

TEST(LegacyDescriptor, GzipOpensToTheFilesDescriptor) {
  for (const auto* file : {corvane::Endpoint::descriptor()->file(),
                           corvanet::LoginRequest::descriptor()->file()}) {
    SCOPED_TRACE(file->name());
    std::string_view gz = GzippedFileDescriptor(file);
    // Fatal, because the next two checks index the first two bytes.
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    google::protobuf::FileDescriptorProto got, want;
    ASSERT_TRUE(got.ParseFromString(Gunzip(gz)));
    file->CopyTo(&want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want));
  }
  google::protobuf::FileDescriptorProto quillerod;
  ASSERT_TRUE(quillerod.ParseFromString(
      Gunzip(GzippedFileDescriptor(corvanet::LoginRequest::descriptor()->file()))));
  EXPECT_EQ(quillerod.name(), "corvanet/quillerod.proto");
  ASSERT_EQ(quillerod.service_size(), 1);
  EXPECT_EQ(quillerod.service(0).method_size(), 23);
}

TEST(LegacyDescriptor, ConcurrentFirstCallersGetTheSameBytes) {
  // A file that no other test of this binary asks for.
  const auto* file = corvane::PingRequest::descriptor()->file();
  // Sized before the threads start: each thread writes through a reference to its own element,
  // which a reallocation would invalidate.
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s, file] { s = GzippedFileDescriptor(file).data(); });
  for (auto& t : threads) t.join();
  for (const char* s : seen) EXPECT_EQ(s, seen[0]);
  // Compares addresses, not contents: the typed lookup has to hand out the same buffer that the
  // racing callers got.
  EXPECT_EQ(LegacyDescriptorOf<corvane::PingRequest>().gzipped_file.data(), seen[0]);
}

TEST(LegacyDescriptor, IndexPathsOfMessagesAndEnums) {
  using P = std::vector<int>;
  EXPECT_EQ(LegacyDescriptorOf<corvane::Configuration>().index_path, P{0});
  EXPECT_EQ(LegacyDescriptorOf<corvane::HostIntegration>().index_path, P{34});
  // The nested enum's path is its parent's position, 34, followed by its own position in that
  // parent, 0. Messages and enums are counted apart, which is why Configuration above and
  // EndpointKind below can both be {0}.
  EXPECT_EQ(LegacyDescriptorOf<corvane::HostIntegration::Type>().index_path, (P{34, 0}));
  EXPECT_EQ(LegacyDescriptorOf<corvane::EndpointKind>().index_path, P{0});
  EXPECT_EQ(LegacyDescriptorOf<corvane::Event::Kind>().index_path, (P{44, 0}));
}

}  // namespace

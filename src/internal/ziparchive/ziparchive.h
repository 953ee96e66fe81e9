// A zip archive written through a descriptor the caller created, so that
// an exclusive create (O_CREAT|O_EXCL) guards the target: libzip on its own
// writes a temporary file and renames it over the target.
//
//   int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
//   KLEV_ASSIGN_OR_RETURN(auto zw, ziparchive::Writer::New(fd));
//   zw->AddFile({.name = "logs/a.log"}, std::move(in), size);
//   zw->AddBytes({.name = ".build.info"}, text);
//   base::Error err = zw->Close();   // the archive is written here
//   ::close(fd);
//
// libzip reads every entry's content only at Close, in the order the
// entries were added; nothing is held whole in memory but the bytes given
// to AddBytes. Not safe from several threads.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/result.h"

namespace klev::ziparchive {

// The path with ".zip" appended unless its own extension (from the last
// "." after the last slash or backslash) is exactly ".zip".
std::string WithZipExtension(std::string path);

struct Entry {
  std::string name;
  // Deflate, else stored (method 0).
  bool deflate = true;
  // The modification time; unset leaves it to the archive's ZeroTimes.
  std::optional<time_t> mtime;
  // Unix mode bits (st_mode) recorded with the entry.
  std::optional<mode_t> mode;
};

// An entry whose content could not be read whole at Close: it ends short.
struct ReadFailure {
  std::string name;
  base::Error err;
};

class Writer {
 public:
  // The descriptor must be open for writing; the writer never closes it.
  // With zero_times, every entry without its own mtime gets DOS time and
  // date zero, as archives made without modification times carry.
  static base::Result<std::unique_ptr<Writer>> New(int fd, bool zero_times = false);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // At most size bytes of the open file, read from its start at Close; the
  // writer owns the descriptor from here on.
  base::Error AddFile(const Entry& entry, base::UniqueFd file, uint64_t size);
  base::Error AddBytes(const Entry& entry, std::string data);
  // Content made when Close reaches the entry, after every earlier entry
  // has been read (so it can tell of their read failures).
  base::Error AddLater(const Entry& entry, std::function<std::string()> make);

  // Writes the archive. A failure leaves the file incomplete.
  base::Error Close();
  // Gives up the archive without writing it.
  void Discard();

  // Read failures seen so far by Close.
  const std::vector<ReadFailure>& ReadFailures() const { return read_failures_; }

  // The output's state, seen by libzip's callback.
  struct Out;

 private:
  Writer() = default;
  base::Error Add(const Entry& entry, zip_source_t* src);
  base::Error PatchZeroTimes();

  std::unique_ptr<Out> out_;
  zip_t* zip_ = nullptr;
  bool zero_times_ = false;
  std::vector<std::string> zero_names_;
  std::vector<ReadFailure> read_failures_;
};

}  // namespace klev::ziparchive

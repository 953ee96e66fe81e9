/*
 * Writes a zip archive through libzip to a descriptor the caller opened. The Add methods only
 * register entries, each with a source backed by an In; Close makes libzip pull the contents
 * through InCallback and push the archive out through OutCallback. A file that cannot be read to
 * its end is cut short and noted in the writer's list of read failures, while the archive goes on.
 * Entries to be left undated are patched in the finished file after libzip is done with it.
 */
#include "internal/ziparchive/ziparchive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/file.h"
#include "base/format.h"

namespace klev::ziparchive {
namespace {

// The archive's file: libzip writes it through this source.
zip_int64_t OutCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

// One entry's content: a file read at Close (at most the size given), or
// bytes made then. A read failure ends the entry short and is recorded.
struct In {
  // Allocated by the Add methods and deleted by InCallback when libzip frees the source, or by
  // NewSource if no source could be made. failures points into the Writer, which therefore has to
  // outlive the source.
  base::UniqueFd fd;
  uint64_t size = 0;
  uint64_t done = 0;
  std::function<std::string()> make;
  std::string bytes;
  bool made = false;
  std::string name;
  std::vector<ReadFailure>* failures = nullptr;
  zip_error_t error;
};

zip_int64_t InCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* in = static_cast<In*>(state);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      // Each open starts from the beginning again, but make runs only once, so a second pass reads
      // the same bytes.
      in->done = 0;
      if (in->make && !in->made) {
        in->bytes = in->make();
        in->size = in->bytes.size();
        in->made = true;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      // Bytes a file gained beyond the size given at AddFile are never read.
      uint64_t want = std::min<uint64_t>(len, in->size - in->done);
      if (want == 0) return 0;
      if (in->made || !in->fd) {
        std::memcpy(data, in->bytes.data() + in->done, want);
        in->done += want;
        return static_cast<zip_int64_t>(want);
      }
      ssize_t n;
      do {
        n = ::pread(in->fd.get(), data, want, static_cast<off_t>(in->done));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // The entry ends here: losing the rest of one file beats losing
        // the archive.
        base::Error err = n < 0 ? base::ErrnoErr(errno)
                                : base::Errorf("file ended after %d of %d bytes",
                                               static_cast<long long>(in->done),
                                               static_cast<long long>(in->size));
        // With a size of 100 and a file that ends after 60, this records "file ended after 60 of
        // 100 bytes". Setting size to 60 makes later reads return 0 at once, so the failure is not
        // recorded twice.
        if (in->failures) in->failures->push_back({in->name, err});
        in->size = in->done;
        return 0;
      }
      in->done += static_cast<uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      // No field is marked valid, so libzip is promised no size: made bytes may not exist yet and
      // a file may turn out shorter.
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&in->error, data, len);
    // The last command for this source; in is gone afterwards.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&in->error);
      delete in;
      return 0;
    default:
      zip_error_set(&in->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would not fit
// when shifted by 24.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Fills the whole buffer or fails. A short read goes on from where it stopped, and the end of the
// file is an error here.
base::Error PreadAll(int fd, void* buf, size_t len, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoErr(errno);
    if (n == 0) return base::New("unexpected end of archive");
    p += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return {};
}

base::Error PwriteAll(int fd, const void* buf, size_t len, off_t at) {
  auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoErr(errno);
    p += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return {};
}

}  // namespace

// The state behind OutCallback. It lives on the heap so that the address handed to libzip holds,
// and must outlast zip_. The descriptor stays the caller's: the Writer's destructor does not close
// it.
struct Writer::Out {
  int fd = -1;
  zip_error_t error;
};

namespace {

zip_int64_t OutCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* out = static_cast<Writer::Out*>(state);
  auto fail = [&](int ze) -> zip_int64_t {
    zip_error_set(&out->error, ze, errno);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
          -1);
    // Nothing to do for these, as the descriptor is not owned here. A rollback or remove therefore
    // leaves bytes already written in the file.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_READ:
      return 0;  // the archive starts empty
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // A known size of zero presents the source as an empty archive, whatever the descriptor's
      // file still holds.
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out->error, data, len);
    // Old content goes only now, when libzip starts to write, and the archive starts at offset 0,
    // as PatchZeroTimes expects.
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(out->fd, 0) != 0 || ::lseek(out->fd, 0, SEEK_SET) != 0)
        return fail(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      zip_uint64_t left = len;
      // write may take only part of the data; libzip is told of success only once all of it is
      // out.
      while (left > 0) {
        ssize_t n = ::write(out->fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(ZIP_ER_WRITE);
        }
        p += n;
        left -= static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
      if (!args) return -1;
      if (::lseek(out->fd, args->offset, args->whence) < 0) return fail(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      off_t at = ::lseek(out->fd, 0, SEEK_CUR);
      if (at < 0) return fail(ZIP_ER_TELL);
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      // EINVAL means that this kind of file cannot be synced, which is no reason to fail the
      // archive.
      if (::fsync(out->fd) != 0 && errno != EINVAL) return fail(ZIP_ER_WRITE);
      return 0;
    default:
      zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Only a dot after the last separator starts an extension: in "logs.d/out" the dot at 4 lies
// before the slash at 6, so the result is "logs.d/out.zip". The match is exact, so "a.ZIP" becomes
// "a.ZIP.zip".
std::string WithZipExtension(std::string path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
             path.substr(dot) == ".zip";
  if (!has) path += ".zip";
  return path;
}

base::Result<std::unique_ptr<Writer>> Writer::New(int fd, bool zero_times) {
  std::unique_ptr<Writer> w(new Writer);
  w->out_ = std::make_unique<Out>();
  w->out_->fd = fd;
  w->zero_times_ = zero_times;
  zip_error_init(&w->out_->error);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(OutCallback, w->out_.get(), &zerr);
  if (src) w->zip_ = zip_open_from_source(src, ZIP_TRUNCATE, &zerr);
  if (!w->zip_) {
    // A failed open leaves the source with its caller; a successful one hands it to the archive.
    // It is freed while out_ still exists, because freeing calls OutCallback.
    if (src) zip_source_free(src);
    base::Error err = base::Errorf("%s", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return err;
  }
  zip_error_fini(&zerr);
  return w;
}

// An archive that was not closed is dropped unwritten. Discard comes first because libzip may
// still call back into out_.
Writer::~Writer() {
  Discard();
  if (out_) zip_error_fini(&out_->error);
}

// Takes over src whatever the outcome: it is freed here on an early failure and belongs to the
// archive once zip_file_add succeeds. A name already in the archive is refused, as no overwrite
// flag is given.
base::Error Writer::Add(const Entry& entry, zip_source_t* src) {
  if (!zip_) {
    zip_source_free(src);
    return base::New("archive already closed");
  }
  zip_int64_t idx = zip_file_add(zip_, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::Errorf("%s", zip_strerror(zip_));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // The Unix mode goes into the upper 16 bits of the attributes: 0100644 is 0x81A4 and is stored
  // as 0x81A40000. If a setting fails, the entry stays in the archive, which now owns src, so src
  // must not be freed here.
  if (zip_set_file_compression(zip_, i, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
      (entry.mtime && zip_file_set_mtime(zip_, i, *entry.mtime, 0) != 0) ||
      (entry.mode && zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX,
                                                      static_cast<zip_uint32_t>(*entry.mode)
                                                          << 16) != 0))
    return base::Errorf("%s", zip_strerror(zip_));
  if (zero_times_ && !entry.mtime) zero_names_.push_back(entry.name);
  return {};
}

namespace {

// Takes over in: it is deleted here on failure, otherwise by the source's free command. It also
// prepares in->error, which callers leave untouched.
base::Result<zip_source_t*> NewSource(In* in) {
  zip_error_init(&in->error);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(InCallback, in, &zerr);
  if (!src) {
    base::Error err = base::Errorf("%s", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    zip_error_fini(&in->error);
    delete in;
    return err;
  }
  zip_error_fini(&zerr);
  return src;
}

}  // namespace

// The file is read only in Close, so its descriptor is held until then and the entry gets the
// content the file has at that time.
base::Error Writer::AddFile(const Entry& entry, base::UniqueFd file, uint64_t size) {
  auto* in = new In;
  in->fd = std::move(file);
  in->size = size;
  in->name = entry.name;
  in->failures = &read_failures_;
  KLEV_ASSIGN_OR_RETURN(zip_source_t * src, NewSource(in));
  return Add(entry, src);
}

base::Error Writer::AddBytes(const Entry& entry, std::string data) {
  auto* in = new In;
  // The size has to be taken before the move empties data.
  in->size = data.size();
  in->bytes = std::move(data);
  in->name = entry.name;
  KLEV_ASSIGN_OR_RETURN(zip_source_t * src, NewSource(in));
  return Add(entry, src);
}

// make runs inside Close, when libzip opens the source, so whatever it refers to must still be
// alive then.
base::Error Writer::AddLater(const Entry& entry, std::function<std::string()> make) {
  auto* in = new In;
  in->make = std::move(make);
  in->name = entry.name;
  KLEV_ASSIGN_OR_RETURN(zip_source_t * src, NewSource(in));
  return Add(entry, src);
}

base::Error Writer::Close() {
  if (!zip_) return base::New("archive already closed");
  // All reading, compressing and writing happens in this call. On failure libzip keeps the
  // archive, which must then be discarded; on success it has freed it, so the pointer is only
  // cleared. Read failures of single files do not make it fail.
  if (zip_close(zip_) != 0) {
    base::Error err = base::Errorf("%s", zip_strerror(zip_));
    zip_discard(zip_);
    zip_ = nullptr;
    return err;
  }
  zip_ = nullptr;
  if (!zero_names_.empty()) return PatchZeroTimes();
  return {};
}

void Writer::Discard() {
  if (zip_) zip_discard(zip_);
  zip_ = nullptr;
}

// libzip always dates an entry (time zero becomes 1980 in local time), so
// the DOS time and date of the undated entries are zeroed afterwards, in
// the central directory and in each local header; neither is covered by
// a checksum.
base::Error Writer::PatchZeroTimes() {
  int fd = out_->fd;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 22) return base::New("zeroing entry times: archive too short");
  // The end record takes 22 bytes and may be followed by a comment of up to 65535, so it must
  // start within this tail. The reads need a descriptor open for reading as well as writing.
  size_t tail = static_cast<size_t>(std::min<off_t>(end, 22 + 65535));
  std::vector<unsigned char> buf(tail);
  KLEV_TRY(PreadAll(fd, buf.data(), tail, end - static_cast<off_t>(tail)));
  size_t eocd = std::string::npos;
  // Searches backwards from the last place where a whole record fits; with a tail of 22 bytes only
  // i = 0 is tried.
  for (size_t i = tail - 22 + 1; i-- > 0;) {
    if (Le32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return base::New("zeroing entry times: no end of directory");
  uint32_t cd_size = Le32(&buf[eocd + 12]);
  uint32_t cd_off = Le32(&buf[eocd + 16]);
  // The offset is widened before the addition, so the sum cannot wrap at 32 bits and slip past the
  // check.
  if (cd_off == 0xFFFFFFFFu || static_cast<off_t>(cd_off) + cd_size > end)
    return base::New("zeroing entry times: unsupported central directory");
  std::vector<unsigned char> cd(cd_size);
  KLEV_TRY(PreadAll(fd, cd.data(), cd_size, cd_off));
  std::set<std::string> names(zero_names_.begin(), zero_names_.end());
  const unsigned char zero[4] = {0, 0, 0, 0};
  for (size_t p = 0; p + 46 <= cd.size();) {
    if (Le32(&cd[p]) != 0x02014b50) return base::New("zeroing entry times: bad directory entry");
    size_t name_len = Le16(&cd[p + 28]), extra_len = Le16(&cd[p + 30]),
           comment_len = Le16(&cd[p + 32]);
    uint32_t local = Le32(&cd[p + 42]);
    if (p + 46 + name_len > cd.size()) return base::New("zeroing entry times: bad directory entry");
    std::string name(reinterpret_cast<const char*>(&cd[p + 46]), name_len);
    // Matching by name is enough because Add refuses a name that is already there. Entries with a
    // time of their own are left as they are.
    if (names.count(name)) {
      std::memset(&cd[p + 12], 0, 4);
      unsigned char sig[4];
      KLEV_TRY(PreadAll(fd, sig, 4, local));
      // Checked before the write, so that a wrong offset cannot overwrite other bytes of the
      // archive.
      if (Le32(sig) != 0x04034b50) return base::New("zeroing entry times: bad local header");
      KLEV_TRY(PwriteAll(fd, zero, 4, static_cast<off_t>(local) + 10));
    }
    // The variable parts follow the 46 fixed bytes: with a name of 10 bytes and nothing else, the
    // next entry is 56 bytes on.
    p += 46 + name_len + extra_len + comment_len;
  }
  // The directory is changed in memory and written once at the end. An error before this leaves it
  // as libzip wrote it, though local headers already patched stay zeroed.
  KLEV_TRY(PwriteAll(fd, cd.data(), cd.size(), cd_off));
  return {};
}

}  // namespace klev::ziparchive

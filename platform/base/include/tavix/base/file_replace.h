// Replacing a file whole, so that a reader or a crash sees either the old file
// or the new one, never a mixture: the new content is written under the name
// + "+", synced, renamed over the old name, and then the directory is synced
// (without that last step a crash can lose the rename and bring the old file
// back after the caller was told the new one was in place).
//
// FileReplace is the usual form. replace_commit() and sync_parent_dir() are
// the steps alone, async-signal-safe, for a forked child or a caller that
// names its temporary file itself.
#ifndef TAVIX_BASE_FILE_REPLACE_H
#define TAVIX_BASE_FILE_REPLACE_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tavix/base/eintr.h"
#include "tavix/base/unique_fd.h"

namespace tavix::base {

// Every fsync the helpers below make goes through this pointer, so a test can
// see which descriptors are synced, and in which order, or make a sync fail.
// Production code never changes it.
inline int (*fsync_fn)(int fd) = ::fsync;

// Syncs the directory that holds path ("." for a bare name), so a rename or a
// create in it survives a crash. 0, or -1 with errno. No allocation.
inline int sync_parent_dir(const char *path) noexcept {
  char dir[PATH_MAX];
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
  } else {
    std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= sizeof dir) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = retry_eintr([&] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0)
    return -1;
  int r = fsync_fn(fd);
  int e = errno;
  ::close(fd);
  errno = e;
  return r;
}

// Finishes a replace whose new content the caller wrote to fd, open on tmp:
// syncs and closes fd, renames tmp over path and syncs path's directory.
// fd is closed in every case; on a failure tmp is removed and path is left as
// it was. 0 (path now holds the new content), or -1 with errno. A failed
// directory sync is not a failure: the new file is already in place and no
// better outcome is left to the caller. No allocation. A caller that has
// already synced fd and written nothing since passes data_synced, which saves
// the second fsync of the same data.
inline int replace_commit(int fd, const char *tmp, const char *path,
                          bool data_synced = false) noexcept {
  int r = data_synced ? 0 : fsync_fn(fd);
  int e = errno;
  if (::close(fd) != 0 && r == 0) {
    r = -1;
    e = errno;
  }
  if (r == 0 && ::rename(tmp, path) != 0) {
    r = -1;
    e = errno;
  }
  if (r != 0) {
    ::unlink(tmp);
    errno = e;
    return -1;
  }
  (void)sync_parent_dir(path);
  return 0;
}

// One whole-file replace of path. The constructor opens path + "+" afresh:
// whatever has that name is removed first and the new file is made with
// O_EXCL | O_NOFOLLOW, so a link planted there is replaced, never followed.
// The caller writes the content to fd() and calls commit(); a FileReplace
// given up before a successful commit() removes the "+" file and leaves path
// untouched. Writers of the same path must serialise among themselves (they
// share the "+" name).
class FileReplace {
public:
  explicit FileReplace(std::string path, mode_t mode = 0644)
      : path_(std::move(path)), tmp_(path_ + "+") {
    ::unlink(tmp_.c_str());
    fd_.reset(retry_eintr([&] {
      return ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
  }
  ~FileReplace() {
    if (!done_) {
      int e = errno;
      fd_.reset();
      ::unlink(tmp_.c_str());
      errno = e;
    }
  }
  FileReplace(const FileReplace &) = delete;
  FileReplace &operator=(const FileReplace &) = delete;

  // False when the "+" file could not be made (errno from open).
  bool ok() const noexcept { return fd_.valid(); }
  // The descriptor to write the new content to (-1 when !ok()).
  int fd() const noexcept { return fd_.get(); }
  const std::string &path() const noexcept { return path_; }
  const std::string &tmp() const noexcept { return tmp_; }

  // Syncs what was written so far, for a caller that reports a failed write
  // or sync apart from a failed rename. True, or false with errno. A
  // successful sync is the last one: commit() does not sync the data again,
  // so nothing may be written to fd() after it.
  bool sync() noexcept {
    synced_ = fd_.valid() && fsync_fn(fd_.get()) == 0;
    return synced_;
  }

  // Syncs (unless sync() already did), closes, renames over path and syncs
  // the directory. True when path
  // holds the new content; false with errno, path untouched and the "+" file
  // removed. Once only.
  bool commit() noexcept {
    if (!fd_.valid() || done_)
      return false;
    done_ = true; // replace_commit removes the "+" file itself on a failure
    return replace_commit(fd_.release(), tmp_.c_str(), path_.c_str(), synced_) == 0;
  }

private:
  std::string path_;
  std::string tmp_;
  UniqueFd fd_;
  bool done_ = false;
  bool synced_ = false;
};

} // namespace tavix::base

#endif

// Crash-safe replacement of a whole file.
//
// The new content is written into a temporary file in the target's directory;
// only when it is complete and on the device is it renamed over the target, and
// the directory is synced so that the rename itself survives a power cut. A
// crash at any moment leaves the target either with its old content or with
// the new one, never short or empty. Until publish() succeeds the target is not
// touched; a replacement that is dropped before that removes its temporary file.
//
// Attributes: a target that is a regular file keeps its owner and permission
// bits (not its set-id or sticky bits), carried to the temporary file with
// keep_owner() and keep_mode() before the rename. They are the file's own: a
// symbolic link in the target's place is not followed, and is replaced like a
// missing target. A new target gets the attributes the caller gives the
// temporary file (see fd()); it is created with mode 0666 less the umask, as a
// plain creat() would.
//
// The temporary file is named "." + the target's name + "." + six random
// characters + ".tmp", so that no one mistakes it for the target or for another
// file with the target's extension. A process killed before publish() leaves
// it behind; remove_stale_temporaries() removes such leftovers. No logging
// here: every step returns its own result and callers report failures in their
// own words.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

namespace vekar {

class file_replacement {
 public:
  enum class step { none, sync, rename, sync_dir };

  file_replacement() = default;
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;
  ~file_replacement() { discard(); }

  // Looks at the target without following a link: 0, or -errno when lstat
  // fails for a reason other than ENOENT. existed() tells whether the target
  // is a regular file, whose owner and mode carry over.
  int examine(const char* target);
  bool existed() const { return existed_; }
  const struct stat& previous() const { return previous_; }
  const char* target() const { return target_.c_str(); }

  // Creates the temporary file beside the target: 0 or -errno (errno is set).
  int create();
  int fd() const { return fd_; }
  // An unbuffered stdio stream over the temporary file (null when it cannot be
  // made). It belongs to this object: close() and discard() close it.
  FILE* stream();

  // Carries the existing target's owner, then its permission bits, to the
  // temporary file: 0 or -errno.
  int keep_owner();
  int keep_mode();

  // Starts writing the temporary file's data to the device without waiting
  // for it, so that a later flush finds it there (or on its way) and only
  // has to commit. Only a hint: nothing is made durable by it, and a file
  // system that does not take it loses nothing.
  void start_writeback();
  // Flushes the temporary file to the device: 0 or -errno.
  int sync();
  // Flushes the whole file system that holds the temporary file (and so every
  // other temporary file on it) to the device: 0 or -errno (syncfs, which
  // bionic has from API 28, the library's minimum already).
  int sync_file_system();
  // Closes the temporary file: what close()/fclose() returned (0, or -1 with
  // errno set). The file stays in place for publish().
  int close();
  // Renames the temporary file over the target and, unless sync_dir is false
  // (a batch flushes each directory once), syncs the directory: 0 or -errno;
  // failed_step() tells which part failed. After a failed sync of the
  // directory the target already holds the new content.
  int publish(bool sync_dir = true);
  // The target's directory, with its trailing slash ("." for a bare name).
  std::string directory() const;
  step failed_step() const { return failed_; }

  // Closes and removes the temporary file unless it has been published.
  void discard();

 private:
  std::string target_;
  std::string temp_;
  struct stat previous_ = {};
  bool existed_ = false;
  bool created_ = false;
  bool published_ = false;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  step failed_ = step::none;
};

// Replacements made durable together. Each is added with its temporary file
// complete and still open (written, attributes given, not synced). commit()
// flushes each file system that holds temporary files once (syncfs: all of
// its files' data and metadata in one journal commit, where one fsync per
// file costs a commit and a device flush each), renames each file over its
// target in the order they were added, and then flushes each directory
// involved once. A crash leaves every target with its
// old content or its new one, as single replacements do: no rename happens
// before every new content is on the device. A commit that fails part way
// leaves the targets renamed so far new and the others old; temporary files
// not renamed are removed when the batch goes.
class replacement_batch {
 public:
  void add(std::unique_ptr<file_replacement> r) { files_.push_back(std::move(r)); }
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  // 0, or -errno of the first failing step. Then failed() is the index of the
  // replacement that failed (its failed_step() says where; a failing close
  // has failed_step() none and the result -1 with errno set), or size() when
  // the flush of directory failed_dir() did. With flush_dirs false the
  // directories are left to the caller to flush (dirs() names them): the new
  // contents are on the device, the renames not yet.
  // Directories in cover_dirs have renames of an earlier commit not yet
  // flushed: each is flushed (or its file system, with the new contents')
  // before any of this commit's renames.
  int commit(bool flush_dirs = true, const std::vector<std::string>& cover_dirs = {});
  // The directories of the last commit's renames.
  const std::vector<std::string>& dirs() const { return dirs_; }
  size_t failed() const { return failed_; }
  const std::string& failed_dir() const { return failed_dir_; }
  const file_replacement& at(size_t i) const { return *files_[i]; }
  // Drops every replacement not renamed yet (their temporary files go).
  void clear() { files_.clear(); }

 private:
  std::vector<std::unique_ptr<file_replacement>> files_;
  size_t failed_ = 0;
  std::string failed_dir_;
  std::vector<std::string> dirs_;
};

// The word a failed step goes by in messages ("fsync", "rename", "directory fsync").
const char* step_name(file_replacement::step s);

// Flushes the directory (its renames, creations and removals) to the device:
// 0 or -errno.
int sync_directory(const char* dir);

// Whether a directory entry's name is that of a temporary file of a
// replacement.
bool is_temporary_name(const char* name);

// Removes from dir the regular files named like temporary files whose content
// was last changed at least min_age_s seconds ago, so that the temporary file
// of a replacement still under way (in any process) is left alone. The number
// removed, or -errno when the directory cannot be listed.
int remove_stale_temporaries(const char* dir, time_t min_age_s);

}  // namespace vekar

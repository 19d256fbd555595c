// Whole-file rewrites that never leave a half-written file behind: the new
// content goes to a temporary file in the same folder, is synced, takes the
// old file's mode and owner, and is renamed over the old file; the folder is
// then synced so that the rename itself survives a crash. A process killed
// in the middle of a rewrite leaves its temporary file behind, and
// remove_left_over_temporary_files takes those away at the next start.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>

namespace quvix::commons {

// The steps of one rewrite, in the order they run.
enum class atomic_write_step : int {
  none = 0,
  create_temp,
  write,
  set_mode,
  sync,
  close,
  rename,
  sync_folder,
};

namespace test_hooks {
// When set, that step of every rewrite in this process fails with EIO (a
// write fails after half the content is written). Root ignores permissions,
// so tests need a way to make writes fail.
inline std::atomic<atomic_write_step> fail_atomic_write_at{atomic_write_step::none};
}  // namespace test_hooks

namespace detail {

inline const char* step_text(atomic_write_step step) {
  switch (step) {
    case atomic_write_step::create_temp: return "creating the temporary file";
    case atomic_write_step::write: return "writing";
    case atomic_write_step::set_mode: return "setting mode and owner";
    case atomic_write_step::sync: return "syncing";
    case atomic_write_step::close: return "closing";
    case atomic_write_step::rename: return "renaming over the old file";
    case atomic_write_step::sync_folder: return "syncing the folder";
    case atomic_write_step::none: break;
  }
  return "writing";
}

inline bool injected_failure(atomic_write_step step) {
  if (test_hooks::fail_atomic_write_at.load(std::memory_order_relaxed) != step) return false;
  errno = EIO;
  return true;
}

}  // namespace detail

// Only the folder sync after the rename failed: the file already holds the
// new content, but the rename may not survive a crash.
class folder_sync_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// The start of a rewrite's temporary file name, before the six letters or
// digits that mkostemp puts in: ".NAME.tmp-". Appended piece by piece: g++
// -O3 flags prepending to a temporary string as a possibly overlapping copy.
inline std::string temporary_name_start(const std::string& file_name) {
  std::string start = ".";
  start += file_name;
  start += ".tmp-";
  return start;
}

[[noreturn]] inline void fail(const std::filesystem::path& path, atomic_write_step step, int error) {
  const std::string reason = std::generic_category().message(error);
  if (step == atomic_write_step::sync_folder)
    throw folder_sync_error("File \"" + path.string() + "\" was replaced, but syncing its folder failed: " + reason);
  throw std::runtime_error("Can't write file \"" + path.string() + "\": " + step_text(step) + " failed: " + reason);
}

}  // namespace detail

// Creates the folder and every missing folder above it, each new one with
// mode 0700 whatever the umask: they hold the bot token and the password.
// Folders that exist keep their mode. Throws std::filesystem::filesystem_error.
inline void create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    if (std::filesystem::exists(at)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  if (missing.empty() && !std::filesystem::is_directory(folder))
    throw std::filesystem::filesystem_error("cannot create directory", folder,
                                            std::make_error_code(std::errc::not_a_directory));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made private from the start: a folder made under the umask and
    // changed afterwards would be open to others in between.
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int error = errno;
      // Someone else made it in the meantime; it keeps its mode.
      if (error == EEXIST && std::filesystem::is_directory(*it)) continue;
      throw std::filesystem::filesystem_error("cannot create directory", *it,
                                              std::error_code(error, std::generic_category()));
    }
    // An umask that takes the owner's own bits: only those are given back.
    struct stat made {};
    if (::stat(it->c_str(), &made) == 0 && (made.st_mode & 07777) != 0700)
      std::filesystem::permissions(*it, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
}

// Replaces the file at `path` with `content`. A file that did not exist gets
// `new_file_mode`; an existing one keeps its mode and owner. On failure the
// temporary file is removed, the old file is untouched (unless only the final
// folder sync failed, after the new content was already in place: then
// folder_sync_error), and std::runtime_error names the file, the step and
// the system's reason.
inline void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                  mode_t new_file_mode = 0600) {
  using step = atomic_write_step;
  // A symbolic link stays a link: its target is the file that gets rewritten.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  std::string temp = (folder / (detail::temporary_name_start(target.filename().native()) + "XXXXXX")).string();
  const int fd = detail::injected_failure(step::create_temp) ? -1 : ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) detail::fail(path, step::create_temp, errno);

  bool fd_open = true;
  auto abandon = [&](step failed) {
    const int error = errno;
    if (fd_open) ::close(fd);
    ::unlink(temp.c_str());
    detail::fail(path, failed, error);
  };

  // An injected write failure lands halfway, leaving a partial temporary file.
  const bool fail_write = detail::injected_failure(step::write);
  const std::string_view to_write = fail_write ? content.substr(0, content.size() / 2) : content;
  std::size_t written = 0;
  while (written < to_write.size()) {
    const ssize_t n = ::write(fd, to_write.data() + written, to_write.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(step::write);
    }
    written += static_cast<std::size_t>(n);
  }
  if (fail_write) {
    errno = EIO;
    abandon(step::write);
  }

  // Mode and owner before the sync, so that the sync covers them too. The
  // owner goes first: changing it clears set-id bits that the mode restores.
  struct stat old {};
  if (detail::injected_failure(step::set_mode)) abandon(step::set_mode);
  if (::stat(target.c_str(), &old) == 0) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
      abandon(step::set_mode);
    if (::fchmod(fd, old.st_mode & 07777) != 0) abandon(step::set_mode);
  } else if (errno == ENOENT) {
    if (::fchmod(fd, new_file_mode) != 0) abandon(step::set_mode);
  } else {
    abandon(step::set_mode);
  }

  if (detail::injected_failure(step::sync) || ::fsync(fd) != 0) abandon(step::sync);
  fd_open = false;
  if (::close(fd) != 0 || detail::injected_failure(step::close)) abandon(step::close);
  if (detail::injected_failure(step::rename) || ::rename(temp.c_str(), target.c_str()) != 0)
    abandon(step::rename);

  const int folder_fd =
      detail::injected_failure(step::sync_folder) ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) detail::fail(path, step::sync_folder, errno);
  if (::fsync(folder_fd) != 0) {
    const int error = errno;
    ::close(folder_fd);
    detail::fail(path, step::sync_folder, error);
  }
  ::close(folder_fd);
}

// True for a name that a rewrite of the file called `file_name` gives its
// temporary file, and for no other.
inline bool is_temporary_name_of(std::string_view name, const std::string& file_name) {
  const std::string start = detail::temporary_name_start(file_name);
  if (name.size() != start.size() + 6 || !name.starts_with(start)) return false;
  for (const char c : name.substr(start.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// What remove_left_over_temporary_files did.
struct left_over_removal {
  std::size_t removed = 0;
  std::vector<std::string> failures;  // one text per file or folder that could not be dealt with
};

// Removes from `folder` the temporary files that rewrites of the named files
// (names within the folder) left behind: only regular files named as the
// writer names them, nothing else. A missing folder holds none.
inline left_over_removal remove_left_over_temporary_files(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& file_names) {
  left_over_removal result;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    const int error = errno;
    // No folder there: nothing was ever written in it.
    if (error != ENOENT && error != ENOTDIR)
      result.failures.push_back("Can't look for temporary files in \"" + folder.string() +
                                "\": " + std::generic_category().message(error));
    return result;
  }
  const int folder_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    bool ours = false;
    for (const auto& file_name : file_names) ours = ours || is_temporary_name_of(name, file_name);
    struct stat info {};
    if (!ours || ::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) {
      ++result.removed;
    } else if (const int error = errno; error != ENOENT) {
      result.failures.push_back("Can't remove the temporary file \"" + (folder / entry->d_name).string() +
                                "\": " + std::generic_category().message(error));
    }
  }
  ::closedir(listing);
  return result;
}

}  // namespace quvix::commons

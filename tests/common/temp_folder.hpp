// A fresh folder per test, removed with everything in it afterwards, plus
// small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qx_test {

class TempFolder {
 public:
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "qx-common-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer and creates the folder,
    // so the buffer then holds the real name.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if the removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // The stream is not checked, so a missing file reads as an empty string.
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed");
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits, so
  // tests can compare against 0600 directly.
  return st.st_mode & 07777;
}

// Names in the folder other than `keep` (left-over temporary files).
inline int other_entries(const std::filesystem::path& folder, const std::string& keep) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename() != keep) ++count;
  return count;
}

}  // namespace qx_test

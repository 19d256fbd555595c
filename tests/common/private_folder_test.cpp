// The folders the service creates hold the bot token and the password: each
// is made with mode 0700 by the very call that creates it, never made under
// the umask and narrowed afterwards. This binary passes every mkdir through
// a recorder, the C++ library's own calls included.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.hpp"
#include "temp_folder.hpp"

namespace {
std::mutex made_mutex;
std::vector<std::pair<std::string, mode_t>> made;  // path and mode of each mkdir
}  // namespace

extern "C" int mkdir(const char* path, mode_t mode) {
  using Mkdir = int (*)(const char*, mode_t);
  static const auto real = reinterpret_cast<Mkdir>(dlsym(RTLD_NEXT, "mkdir"));
  {
    std::scoped_lock lock(made_mutex);
    made.emplace_back(path, mode);
  }
  return real(path, mode);
}

namespace {

class PrivateFolderCreation : public testing::TestWithParam<mode_t> {};

TEST_P(PrivateFolderCreation, EachNewFolderIsPrivateFromItsCreation) {
  qx_test::TempFolder folder;
  const auto inner = folder.path() / "a" / "b";
  {
    std::scoped_lock lock(made_mutex);
    made.clear();
  }
  const mode_t previous = ::umask(GetParam());
  quvix::commons::create_private_folders(inner);
  ::umask(previous);
  std::vector<std::pair<std::string, mode_t>> calls;
  {
    std::scoped_lock lock(made_mutex);
    calls = made;
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair((folder.path() / "a").string(), mode_t{0700}));
  EXPECT_EQ(calls[1], std::make_pair(inner.string(), mode_t{0700}));
  EXPECT_EQ(qx_test::mode_of(folder.path() / "a"), 0700u);
  EXPECT_EQ(qx_test::mode_of(inner), 0700u);
}

// The usual umasks, none at all, and one that takes the owner's own bits.
INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFolderCreation, testing::Values(mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}),
                         [](const testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "umask%04o", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

}  // namespace

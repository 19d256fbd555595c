/*
 * Checks write_file_atomically and create_private_folders against the real file system inside a
 * TempFolder held by the fixture, so every test starts with an empty folder and a target path
 * list.json. The failure suite sets the global hook fail_atomic_write_at to break one step at a
 * time, and TearDown puts it back to none so a forced failure never carries into later tests. Each
 * case compares the exact error text, the file's content and mode afterwards, and what else is
 * left in the folder.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_folder.hpp"

namespace {

using quvix::commons::atomic_write_step;
using quvix::commons::write_file_atomically;
namespace hooks = quvix::commons::test_hooks;

class AtomicWrite : public testing::Test {
 protected:
  void TearDown() override { hooks::fail_atomic_write_at = atomic_write_step::none; }
  qx_test::TempFolder folder;
  std::filesystem::path file = folder.path() / "list.json";
};

TEST_F(AtomicWrite, NewFileGetsTheGivenModeWhateverTheUmask) {
  // With umask 0 nothing is masked off, so the 0600 result is the default mode itself and not
  // something the umask produced; the old mask is restored before any check runs.
  const mode_t previous = ::umask(0);
  write_file_atomically(file, "[1,2]");
  ::umask(previous);
  EXPECT_EQ(qx_test::read_file(file), "[1,2]");
  EXPECT_EQ(qx_test::mode_of(file), 0600u);

  const auto other = folder.path() / "other.json";
  // Empty content and an explicit 0644 show that the mode argument replaces the 0600 default.
  write_file_atomically(other, "", 0644);
  EXPECT_EQ(qx_test::read_file(other), "");
  EXPECT_EQ(qx_test::mode_of(other), 0644u);
  // other_entries counts the folder's entries besides list.json; the single one is other.json, so
  // neither write left a temporary file behind.
  EXPECT_EQ(qx_test::other_entries(folder.path(), "list.json"), 1);  // no temporary file left
}

TEST_F(AtomicWrite, ExistingFileKeepsModeAndOwner) {
  // The old content is longer than the new, so reading back exactly "new" shows that no old bytes
  // survive at the end.
  qx_test::write_file(file, "old content that is longer");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);  // tests run as root
  write_file_atomically(file, "new");
  EXPECT_EQ(qx_test::read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST_F(AtomicWrite, SymbolicLinkStaysALinkAndItsTargetIsRewritten) {
  const auto target = folder.path() / "target.json";
  qx_test::write_file(target, "old");
  // The link target is relative and resolves inside the folder; after the write the path must
  // still be a link while the new bytes land in target.json.
  std::filesystem::create_symlink("target.json", file);
  write_file_atomically(file, "new");
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(qx_test::read_file(target), "new");
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsWithTheSystemsReason) {
  qx_test::write_file(folder.path() / "plain", "x");
  const auto inside = folder.path() / "plain" / "list.json";
  try {
    write_file_atomically(inside, "[]");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message names the path, the step that failed and the system's error text, and the file
    // named plain is left as it was.
    EXPECT_EQ(std::string(e.what()), "Can't write file \"" + inside.string() +
                                         "\": creating the temporary file failed: Not a directory");
  }
  EXPECT_EQ(qx_test::read_file(folder.path() / "plain"), "x");
}

// One forced failure: the step to break, that step's wording in the error message, and whether the
// old file had already been replaced when it failed.
struct FailCase {
  atomic_write_step step;
  const char* text;
  bool replaced;  // only the folder sync comes after the rename
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.text; }
};

class AtomicWriteFailure : public AtomicWrite, public testing::WithParamInterface<FailCase> {};

// Each failure says what became of the file: untouched before the rename,
// replaced when only the folder sync after it failed.
TEST_P(AtomicWriteFailure, OldFileStaysWholeAndNoTemporaryFileRemains) {
  const std::string old_content = R"({"enabled":true,"password":"pw"})";
  const std::string new_content = R"({"enabled":false,"password":"pw"})";
  qx_test::write_file(file, old_content);
  // 0604 differs from both the 0600 default and 0644, so finding it again shows the old file's
  // mode is kept whichever step fails.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  hooks::fail_atomic_write_at = GetParam().step;
  try {
    write_file_atomically(file, new_content);
    FAIL() << "no exception";
  } catch (const quvix::commons::folder_sync_error& e) {
    EXPECT_TRUE(GetParam().replaced) << e.what();
    EXPECT_EQ(std::string(e.what()),
              "File \"" + file.string() + "\" was replaced, but syncing its folder failed: Input/output error");
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(GetParam().replaced) << e.what();
    EXPECT_EQ(std::string(e.what()), "Can't write file \"" + file.string() + "\": " + GetParam().text +
                                         " failed: Input/output error");
  }
  // After any failure the path holds the whole old or the whole new content, never a mix, and no
  // temporary file remains.
  EXPECT_EQ(qx_test::read_file(file), GetParam().replaced ? new_content : old_content);
  EXPECT_EQ(qx_test::mode_of(file), 0604u);
  EXPECT_EQ(qx_test::other_entries(folder.path(), "list.json"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AtomicWriteFailure,
    testing::Values(FailCase{atomic_write_step::create_temp, "creating the temporary file", false},
                    FailCase{atomic_write_step::write, "writing", false},
                    FailCase{atomic_write_step::set_mode, "setting mode and owner", false},
                    FailCase{atomic_write_step::sync, "syncing", false},
                    FailCase{atomic_write_step::close, "closing", false},
                    FailCase{atomic_write_step::rename, "renaming over the old file", false},
                    FailCase{atomic_write_step::sync_folder, "syncing the folder", true}));

// The folders hold the bot token and the password.
TEST(PrivateFolders, NewFoldersAreForTheOwnerAloneExistingOnesKeepTheirMode) {
  qx_test::TempFolder folder;
  const auto existing = folder.path() / "existing";
  std::filesystem::create_directory(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
  // Umask 022 would leave new folders at 0755; getting 0700 shows the mode is set regardless of
  // the umask, while the existing folder keeps its 0751.
  const mode_t previous = ::umask(022);
  quvix::commons::create_private_folders(existing / "a" / "b");
  quvix::commons::create_private_folders(existing / "a" / "b");  // all there: nothing changes
  ::umask(previous);
  EXPECT_EQ(qx_test::mode_of(existing), 0751u);
  EXPECT_EQ(qx_test::mode_of(existing / "a"), 0700u);
  EXPECT_EQ(qx_test::mode_of(existing / "a" / "b"), 0700u);

  qx_test::write_file(folder.path() / "plain", "x");
  // A plain file where a folder is wanted, or as the parent of one, throws filesystem_error
  // instead of being passed over.
  EXPECT_THROW(quvix::commons::create_private_folders(folder.path() / "plain"), std::filesystem::filesystem_error);
  EXPECT_THROW(quvix::commons::create_private_folders(folder.path() / "plain" / "a"),
               std::filesystem::filesystem_error);
}

}  // namespace

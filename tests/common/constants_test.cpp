/*
 * Checks that PATH, SERVICES_DIR, the colour codes and stdout_mtx are ready when static
 * initialisers read them, both in this file and in constants_other_unit.cpp, and that each colour
 * constant holds its SGR number.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/commons.hpp"
#include "common/console.hpp"

namespace qx_test {
extern const std::string* other_unit_path_address;
extern const std::string other_unit_seen;
}  // namespace qx_test

namespace {

using namespace quvix::console;

// Read during this file's own static initialisation.
const std::string this_unit_seen = quvix::commons::PATH + "|" + quvix::commons::SERVICES_DIR + "|" +
                                   BG_RED + "|" + FG_BRIGHT_WHITE;

// Usable before any dynamic initialisation: taking the lock here must work.
const bool lock_usable_early = [] {
  std::scoped_lock lock(stdout_mtx);
  return true;
}();

TEST(HeaderConstants, BuiltOnceAndReadyForEveryStaticInitialiser) {
  const std::string expected =
      std::string(QUVIX_CONFIG_ROOT) + "|/usr/lib/systemd/system/|41|97";
  EXPECT_EQ(this_unit_seen, expected);
  EXPECT_EQ(qx_test::other_unit_seen, expected);
  // Equal addresses show that both translation units see one PATH object rather than a copy each.
  EXPECT_EQ(qx_test::other_unit_path_address, &quvix::commons::PATH);
  EXPECT_TRUE(lock_usable_early);
}

TEST(HeaderConstants, ColourCodes) {
  const std::vector<std::pair<const std::string*, const char*>> colours{
      {&FG_BLACK, "30"},   {&FG_BRIGHT_BLACK, "90"},   {&BG_BLACK, "40"},   {&BG_BRIGHT_BLACK, "100"},
      {&FG_RED, "31"},     {&FG_BRIGHT_RED, "91"},     {&BG_RED, "41"},     {&BG_BRIGHT_RED, "101"},
      {&FG_GREEN, "32"},   {&FG_BRIGHT_GREEN, "92"},   {&BG_GREEN, "42"},   {&BG_BRIGHT_GREEN, "102"},
      {&FG_YELLOW, "33"},  {&FG_BRIGHT_YELLOW, "93"},  {&BG_YELLOW, "43"},  {&BG_BRIGHT_YELLOW, "103"},
      {&FG_BLUE, "34"},    {&FG_BRIGHT_BLUE, "94"},    {&BG_BLUE, "44"},    {&BG_BRIGHT_BLUE, "104"},
      {&FG_MAGENTA, "35"}, {&FG_BRIGHT_MAGENTA, "95"}, {&BG_MAGENTA, "45"}, {&BG_BRIGHT_MAGENTA, "105"},
      {&FG_CYAN, "36"},    {&FG_BRIGHT_CYAN, "96"},    {&BG_CYAN, "46"},    {&BG_BRIGHT_CYAN, "106"},
      {&FG_WHITE, "37"},   {&FG_BRIGHT_WHITE, "97"},   {&BG_WHITE, "47"},   {&BG_BRIGHT_WHITE, "107"},
  };
  // Each colour constant is the bare SGR number, without ESC [ or m, ready for style to join.
  for (const auto& [constant, code] : colours) EXPECT_EQ(*constant, code);
}

}  // namespace

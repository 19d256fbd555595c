// Header constants exist, with their values, before main runs, in a program
// that links only the IPN client library.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipn/journal_event.hpp"
#include "ipn/message_type.hpp"
#include "ipn/server.hpp"

namespace {

using quvix::ipn::Server;
using quvix::messaging::mt;

// Taken during static initialisation of this file, after the headers above.
const std::set<mt> user_connected_before_main = quvix::messaging::mtg::user_connected;
const std::vector<std::pair<std::string, std::string>> texts_before_main = {
    {Server::MIME_TYPE_JSON, "application/json"}, {Server::MIME_TYPE_HTML, "text/html"},
    {Server::MIME_TYPE_JAVASCRIPT, "text/javascript"}, {Server::MIME_TYPE_CSS, "text/css"},
    {Server::MIME_TYPE_SVG, "image/svg+xml"}, {Server::MIME_TYPE_PNG, "image/png"},
    {Server::MIME_TYPE_CSV, "text/csv"}, {Server::MIME_TYPE_PLAIN, "text/plain"},
    {quvix::journal::DB_TABLE_NAME, "journal_v4"}};

TEST(SharedConstants, BuiltBeforeMain) {
  EXPECT_EQ(user_connected_before_main, (std::set<mt>{mt{41}, mt{42}}));
  for (const auto& [seen, expected] : texts_before_main) EXPECT_EQ(seen, expected);
}

}  // namespace

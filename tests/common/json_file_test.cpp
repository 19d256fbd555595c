// The reader of the service's files builds the very tree the JSON library's
// own parser builds, from a stream as from a text.
#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using quvix::commons::parse_json_file;
using quvix::commons::parser_text;

class SameTree : public testing::TestWithParam<std::string> {};

TEST_P(SameTree, AsTheLibraryParses) {
  const auto expected = nlohmann::json::parse(GetParam());
  std::istringstream stream(GetParam());
  const auto from_stream = parse_json_file(stream, parser_text::withheld);
  EXPECT_EQ(from_stream, expected);
  EXPECT_EQ(from_stream.dump(), expected.dump());
  EXPECT_EQ(parse_json_file(GetParam(), parser_text::bounded).dump(), expected.dump());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SameTree,
    testing::Values("null", "true", "\"\"", "[]", "{}", "0", "-0.0", "1.5e-3", "18446744073709551615",
                    "-9223372036854775808", "99999999999999999999",
                    R"({"telegram_api_key":"1:a","password":"p","enabled":false,"x":{"y":[1,{"z":null}]}})",
                    // A repeated member keeps its last value, whatever the first held.
                    R"({"a":[1,[2,{"b":3}]],"c":0,"a":{"d":4}})", R"({"a":1,"a":2,"a":[]})",
                    R"(["\u00e9\ud83d\ude00\n\"\\", " x "])",
                    " \n\t[ {} , [ ] , [[{}]] ]\r\n",
                    std::string(32, '[') + std::string(32, ']')));

}  // namespace

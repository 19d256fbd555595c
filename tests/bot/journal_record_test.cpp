// Reading a core's journal record: which records give a text to relay,
// which are dropped, and the error text of each one that cannot be relayed;
// and what reading a huge record costs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bot/relay.hpp"
#include "heap_peak.hpp"

namespace {

// One row of the table: a record, the verdict that verdict_of must return for it, and a name that
// becomes the name of the test instance.
struct RecordCase {
  const char* name;
  // Held as std::string so that it carries its own length: a record can hold any bytes, including
  // a NUL and junk after it, as in NulEndsTheInput.
  std::string record;
  // "relay: <text>", "drop", or "error: <what()>".
  std::string verdict;
  // gtest prints only the name when a case fails, not the record, whose bytes may be ill-formed
  // UTF-8, control characters or 16 MiB long.
  friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
};

// Folds every outcome of code_13_record_text into one string that can be compared. A result that
// holds a text gives "relay: " and the text, an empty result gives "drop", and a
// std::runtime_error gives "error: " and its what(). Any other exception type escapes and fails
// the test. For example, a record whose code is "12" gives an empty result, so the verdict is
// "drop".
std::string verdict_of(const std::string& record) {
  try {
    const auto text = code_13_record_text(record);
    return text ? "relay: " + *text : "drop";
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

// Holds no state of its own; each instance only reads its RecordCase through GetParam().
class JournalRecord : public testing::TestWithParam<RecordCase> {};

// The whole string is compared, so the wording of each error, down to its column and last-read
// text, is checked too.
TEST_P(JournalRecord, VerdictAndText) { EXPECT_EQ(verdict_of(GetParam().record), GetParam().verdict); }

const std::string NOT_JSON = "error: the record is not JSON: [json.exception.parse_error.101] parse error at line 1, ";
// Expected whenever element 3 is absent or is not a JSON string: a number, null, an array or an
// object.
const std::string NO_CODE = "error: the record has no text event code (element 3)";
// Expected when the code is 13 but element 8 is absent or is not a string.
const std::string NO_TEXT = "error: the record has no text record text (element 8)";

// As these rows require, elements are counted at the top level only, so an array or object counts
// once, whatever it holds. The code at element 3 must be a string, read after escape decoding,
// that holds a 32-bit signed number. " +13x" reads as 13, while "2147483648" fails. Any other code
// drops the record without looking at element 8. The whole input must still parse first, so
// BadAfterAnOtherCode is an error and not a drop.
INSTANTIATE_TEST_SUITE_P(
    Records, JournalRecord,
    testing::Values(
        RecordCase{"Relayed", R"([1,"2026-02-20","x","13","","","","","Disk full"])", "relay: Disk full"},
        RecordCase{"ElementsAfterTheTextIgnored", R"([0,1,2,"13",4,5,6,7,"t",{"x":[9]},"10"])", "relay: t"},
        RecordCase{"NestedElementsCountOnce",
                   R"([[0,"13",["a"]],{"b":["13","c"]},[],"13",{},[[]],6,{"7":"x"},"text",["13"]])", "relay: text"},
        RecordCase{"EscapesDecoded", R"([0,1,2,"\u0031\u0033",4,5,6,7,"a\u00e9\n\"b\\\/\ud83d\ude00"])",
                   "relay: a\xC3\xA9\n\"b\\/\xF0\x9F\x98\x80"},
        RecordCase{"WhitespaceAndByteOrderMark", "\xEF\xBB\xBF \n[ 0 , 1 , 2 , \" +13x\" ,4,5,6,7, \"t\" ]\t",
                   "relay: t"},
        RecordCase{"NulEndsTheInput", std::string("[0,1,2,\"13\",4,5,6,7,\"t\"]\0junk", 30), "relay: t"},
        RecordCase{"EmptyText", R"([0,1,2,"13",4,5,6,7,""])", "relay: "},
        RecordCase{"OtherCode", R"([0,1,2,"12",4,5,6,7,"t"])", "drop"},
        RecordCase{"OtherCodeNeedsNoText", R"([0,1,2,"-2147483648"])", "drop"},
        RecordCase{"NotJson", "not json",
                   NOT_JSON + "column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        RecordCase{"Empty", "",
                   NOT_JSON + "column 1: syntax error while parsing value - unexpected end of input; expected '[', "
                              "'{', or a literal"},
        RecordCase{"Trailing", R"([0,1,2,"13"] trailing)",
                   NOT_JSON + "column 16: syntax error while parsing value - invalid literal; last read: '\"13\"] "
                              "tra'; expected end of input"},
        RecordCase{"BadAfterAnOtherCode", R"([0,1,2,"12",)",
                   NOT_JSON + "column 13: syntax error while parsing value - unexpected end of input; expected '[', "
                              "'{', or a literal"},
        RecordCase{"BadAfterTheText", R"([0,1,2,"13",4,5,6,7,"t",})",
                   NOT_JSON + "column 25: syntax error while parsing value - unexpected '}'; expected '[', '{', or "
                              "a literal"},
        RecordCase{"BadInALaterLine", "[0,1,2,\"13\",\n4,5,6,7,\n\"t\"\n,tru]",
                   "error: the record is not JSON: [json.exception.parse_error.101] parse error at line 4, column "
                   "5: syntax error while parsing value - invalid literal; last read: '\"t\"<U+000A>,tru]'"},
        RecordCase{"NumberOverflow", R"([0,1,2,"13",4,5,6,7,"t",1e999])",
                   "error: the record is not JSON: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
        RecordCase{"IllFormedUtf8", "[0,1,2,\"13\",4,5,6,7,\"\xFF\"]",
                   NOT_JSON + "column 22: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
                              "last read: '\"\xFF'"},
        RecordCase{"ControlCharacter", "[0,\"a\x01\"]",
                   NOT_JSON + "column 6: syntax error while parsing value - invalid string: control character U+0001 "
                              "(SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
        RecordCase{"Object", R"({"3":"13","8":"t"})", "error: the record is not a JSON array"},
        RecordCase{"String", R"("13")", "error: the record is not a JSON array"},
        RecordCase{"Number", "13", "error: the record is not a JSON array"},
        RecordCase{"EmptyArray", "[]", NO_CODE},
        RecordCase{"ThreeElements", "[0,1,2]", NO_CODE},
        RecordCase{"CodeNumber", R"([0,1,2,13,4,5,6,7,"t"])", NO_CODE},
        RecordCase{"CodeNull", R"([0,1,2,null,4,5,6,7,"t"])", NO_CODE},
        RecordCase{"CodeInAnArray", R"([0,1,2,["13"],4,5,6,7,"t"])", NO_CODE},
        RecordCase{"CodeInAnObject", R"([0,1,2,{"3":"13"},4,5,6,7,"t"])", NO_CODE},
        RecordCase{"DeepButShort", "[[[[[[[[[[\"13\"]]]]]]]]]]", NO_CODE},
        RecordCase{"CodeNoNumber", R"([0,1,2,"abc"])", "error: the event code \"abc\" holds no 32-bit number"},
        RecordCase{"CodeEmpty", R"([0,1,2,""])", "error: the event code \"\" holds no 32-bit number"},
        RecordCase{"CodeBeyond32Bits", R"([0,1,2,"2147483648"])",
                   "error: the event code \"2147483648\" holds no 32-bit number"},
        RecordCase{"CodeDecodedInTheText", R"([0,1,2,"\"x\n"])", "error: the event code \"\"x\n\" holds no 32-bit number"},
        RecordCase{"TextMissing", R"([0,1,2,"13"])", NO_TEXT},
        RecordCase{"TextNumber", R"([0,1,2,"13",4,5,6,7,8])", NO_TEXT},
        RecordCase{"TextBoolean", R"([0,1,2,"13",4,5,6,7,false])", NO_TEXT},
        RecordCase{"TextInAnArray", R"([0,1,2,"13",4,5,6,7,["t"]])", NO_TEXT},
        RecordCase{"TextInAnObject", R"([0,1,2,"13",4,5,6,7,{"8":"t"}])", NO_TEXT}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A record of arrays nested millions deep, as a faulty or hostile core
// could send: read with about its own size of memory (a document tree of
// it takes dozens of times its size), to the same verdict as a shallow one.
TEST(HugeRecord, NestedCostsAboutItsOwnSize) {
  // 8 Mi levels of '[' and 8 Mi of ']' make 16 Mi bytes in all.
  constexpr std::size_t LEVELS = 8 * 1024 * 1024;  // a 16 MiB record
  // The top-level array has a single element and no element 3, so the verdict must be NO_CODE, as
  // in DeepButShort.
  const std::string record = std::string(LEVELS, '[') + std::string(LEVELS, ']');
  // Created after the record is built, so that the measured span covers only the call to
  // verdict_of.
  const qx_test::HeapPeak peak;
  EXPECT_EQ(verdict_of(record), NO_CODE);
  // The limit is twice the record, 32 MiB here. It is cast to long long to match the type that
  // peak.bytes() is compared as.
  EXPECT_LT(peak.bytes(), static_cast<long long>(2 * record.size()));
}

}  // namespace

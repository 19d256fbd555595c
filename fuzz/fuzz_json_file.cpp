// The reader of the service's files: for every input that stays within the
// depth limit, the verdict of nlohmann's own parser (the same tree, or the
// same error text, withheld or bounded); for an input that opens more
// levels before any fault, the refusal for depth. Read once as a stream,
// as a file is, and once as a text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"

namespace {

namespace commons = quvix::commons;

// The most containers open at once before the parser stops, as the
// library's callback parser counts them.
std::size_t deepest_nesting(const std::string& text) {
  std::size_t deepest = 0;
  const nlohmann::json::parser_callback_t track = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start)
      deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
    return true;
  };
  (void)nlohmann::json::parse(text, track, false);
  return deepest;
}

template <class Input>
void check(Input&& input, commons::parser_text quoting, bool too_deep, const nlohmann::json& expected,
           const std::string& expected_error) {
  try {
    const nlohmann::json got = commons::parse_json_file(std::forward<Input>(input), quoting);
    if (too_deep || !expected_error.empty() || got != expected) __builtin_trap();
  } catch (const commons::json_file_error& e) {
    const std::string want = too_deep ? "arrays and objects nested deeper than " +
                                            std::to_string(commons::MAX_JSON_NESTING) + " levels"
                                      : expected_error;
    if (want.empty() || e.what() != want) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool too_deep = deepest_nesting(text) > commons::MAX_JSON_NESTING;
  nlohmann::json expected;
  std::string withheld;
  std::string bounded;
  try {
    expected = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    withheld = commons::parse_error_without_input(e);
    bounded = commons::bounded_text(e.what());
  }
  std::istringstream stream(text);
  check(stream, commons::parser_text::withheld, too_deep, expected, withheld);
  check(std::string_view(text), commons::parser_text::bounded, too_deep, expected, bounded);
  return 0;
}

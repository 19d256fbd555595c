// Connectors and the relay callback. The callback captures nothing: it
// learns the core from the client it is called with.
#include "bot/relay.hpp"

#include <malloc.h>

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bot/lists.hpp"
#include "bot/state.hpp"
#include "common/application.hpp"
#include "common/commons.hpp"
#include "common/console.hpp"
#include "ipn/client.hpp"
#include "ipn/journal_event.hpp"
#include "ipn/raw_event.hpp"

namespace {

constexpr std::size_t CODE_ELEMENT = 3;
constexpr std::size_t TEXT_ELEMENT = 8;

// Reads a record as nlohmann::json's parser sees it, so that a record is
// refused with the parser's own error text, and keeps only the two string
// elements the relay needs. No tree is built: whatever the record's shape,
// reading it costs time and memory about its own size (the parser keeps a
// bit per open container, and at most the text of the tokens it last read),
// never a node per value.
class CodeAndText {
public:
  using json = nlohmann::json;

  bool is_array = false;
  std::optional<std::string> code, text;
  std::optional<std::string> error;  // the parser's, when it is no JSON

  bool null() { return element(); }
  bool boolean(bool) { return element(); }
  bool number_integer(json::number_integer_t) { return element(); }
  bool number_unsigned(json::number_unsigned_t) { return element(); }
  bool number_float(json::number_float_t, const std::string&) { return element(); }
  bool binary(json::binary_t&) { return element(); }
  bool string(std::string& value) {
    if (in_record()) {
      if (index_ == CODE_ELEMENT) code = value;
      else if (index_ == TEXT_ELEMENT) text = value;
    }
    return element();
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) is_array = true;
    element();
    ++depth_;
    return true;
  }
  bool start_object(std::size_t) {
    element();
    ++depth_;
    return true;
  }
  bool key(std::string&) { return true; }
  bool end_array() { return end(); }
  bool end_object() { return end(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error = e.what();
    return false;
  }

private:
  // Counts an element of the record, the array at the top.
  bool element() {
    if (in_record()) ++index_;
    return true;
  }
  bool in_record() const { return is_array && depth_ == 1; }
  bool end() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t index_ = 0;
};

std::string& string_element(std::optional<std::string>& element, std::size_t index, const char* what) {
  if (!element)
    throw std::runtime_error(std::string("the record has no text ") + what + " (element " + std::to_string(index) +
                             ")");
  return *element;
}

}  // namespace

std::optional<std::string> code_13_record_text(const std::string& record_text) {
  CodeAndText record;
  nlohmann::json::sax_parse(record_text, &record, nlohmann::json::input_format_t::json, true, false);
  if (record.error) throw std::runtime_error("the record is not JSON: " + *record.error);
  if (!record.is_array) throw std::runtime_error("the record is not a JSON array");
  const auto& code_text = string_element(record.code, CODE_ELEMENT, "event code");
  int code = 0;
  try {
    code = std::stoi(code_text);
  } catch (const std::exception&) {
    throw std::runtime_error("the event code \"" + code_text + "\" holds no 32-bit number");
  }
  if (code != 13) return std::nullopt;
  return std::move(string_element(record.text, TEXT_ELEMENT, "record text"));
}

std::string relayed_message(const std::chrono::system_clock::time_point& time, const std::string& host, int port,
                            int unit_id, const std::string& text) {
  return quvix::commons::time_point_to_gmt_timestamp(time) + " - " + host + ":" + std::to_string(port) + " - " +
         std::to_string(unit_id) + "\n" + text;
}

void relay_journal_event(quvix::ipn::Client* client, std::shared_ptr<quvix::ipn::RawEvent> event) {
  try {
    if (!json_conf->get_bool("enabled")) return;
    const quvix::journal::IPN_BroadcastJournalEvent journal(event);
    const auto text = code_13_record_text(journal.value);
    if (!text) return;
    const int unit_id = client->get_server_unit_id();
    const int port = client->get_port();
    const std::string host = client->get_host();
    broadcast(relayed_message(std::chrono::system_clock::now(), host, port, unit_id, *text));
  } catch (const std::exception& e) {
    quvix::console::error("Can't relay a journal record from " + client->get_host() + ":" +
                              std::to_string(client->get_port()) + "\r" + e.what(),
                          "ERROR");
  }
}

void run_connector(const std::string& host, const int& port) {
  // Each connector runs five threads, and the C library would give each
  // allocating thread an arena of its own, up to eight per processor, each
  // keeping freed memory of its own: with a hundred connectors that is
  // megabytes of resident memory for threads that allocate little.
  static std::once_flag arenas_capped;
  std::call_once(arenas_capped, [] { mallopt(M_ARENA_MAX, 4); });
  // Never destroyed: a connector ends with the process.
  auto* connector = new quvix::ipn::Client(quvix::application::ZORVO, "zorvo", host, port, "zorvo", "", "");
  connector->subscribe(quvix::journal::IPN_BroadcastJournalEvent::topic, relay_journal_event);
  connector->run();
}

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

const nlohmann::json& string_element(const nlohmann::json& record, std::size_t index, const char* what) {
  if (record.size() <= index || !record[index].is_string())
    throw std::runtime_error(std::string("the record has no text ") + what + " (element " + std::to_string(index) +
                             ")");
  return record[index];
}

}  // namespace

std::optional<std::string> code_13_record_text(const std::string& record_text) {
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(record_text, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("the record is not JSON: ") + e.what());
  }
  if (!record.is_array()) throw std::runtime_error("the record is not a JSON array");
  const auto& code_text = string_element(record, CODE_ELEMENT, "event code").get_ref<const std::string&>();
  int code = 0;
  try {
    code = std::stoi(code_text);
  } catch (const std::exception&) {
    throw std::runtime_error("the event code \"" + code_text + "\" holds no 32-bit number");
  }
  if (code != 13) return std::nullopt;
  return string_element(record, TEXT_ELEMENT, "record text").get<std::string>();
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

// Payload encodings of the five event families.
#include "ipn/event.hpp"

#include <string_view>

namespace quvix::ipn {

namespace {

constexpr char ITEM_SEPARATOR = '\x1F';

// Calls take(piece) for every item of a list payload: nothing for an empty
// payload, no item after a trailing separator, an empty item between two
// separators or before a leading one.
template <typename Take>
void split_items(std::string_view rest, Take take) {
  while (!rest.empty()) {
    const auto end = rest.find(ITEM_SEPARATOR);
    if (end == std::string_view::npos) {
      take(rest);
      return;
    }
    take(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::shared_ptr<RawEvent> Event::raw_event() const {
  auto raw = std::make_shared<RawEvent>();
  raw->topic = get_topic();
  raw->payload = payload();
  return raw;
}

VoidEvent::VoidEvent(std::shared_ptr<RawEvent>) {}

std::string VoidEvent::payload() const { return {}; }

void VoidEvent::parse(std::shared_ptr<RawEvent>) {}

IntegerEvent::IntegerEvent(std::shared_ptr<RawEvent> raw) { IntegerEvent::parse(std::move(raw)); }

std::string IntegerEvent::payload() const { return std::to_string(value); }

void IntegerEvent::parse(std::shared_ptr<RawEvent> raw) { value = std::stoi(raw->payload); }

StringEvent::StringEvent(std::shared_ptr<RawEvent> raw) { StringEvent::parse(std::move(raw)); }

std::string StringEvent::payload() const { return value; }

void StringEvent::parse(std::shared_ptr<RawEvent> raw) { value = raw->payload; }

StringVectorEvent::StringVectorEvent(std::shared_ptr<RawEvent> raw) {
  StringVectorEvent::parse(std::move(raw));
}

StringVectorEvent::StringVectorEvent(const std::vector<std::string>& items) : items(items) {}

std::string StringVectorEvent::payload() const {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ITEM_SEPARATOR;
    out += items[i].empty() ? std::string_view(" ") : std::string_view(items[i]);
  }
  return out;
}

void StringVectorEvent::parse(std::shared_ptr<RawEvent> raw) {
  split_items(raw->payload, [this](std::string_view piece) {
    if (piece == " ")
      items.emplace_back();
    else
      items.emplace_back(piece);
  });
}

IntegerVectorEvent::IntegerVectorEvent(const std::vector<int>& items) : items(items) {}

std::string IntegerVectorEvent::payload() const {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ITEM_SEPARATOR;
    out += std::to_string(items[i]);
  }
  return out;
}

void IntegerVectorEvent::parse(std::shared_ptr<RawEvent> raw) {
  // Decoded aside first, so that a bad piece leaves the held items as they were.
  std::vector<int> decoded;
  split_items(raw->payload, [&decoded](std::string_view piece) {
    decoded.push_back(std::stoi(std::string(piece)));
  });
  items.insert(items.end(), decoded.begin(), decoded.end());
}

}  // namespace quvix::ipn

// The heap the chats' send queues hold at their bound: MAX_QUEUED typical
// relayed messages (a ~300-byte record under its header line), each text
// its own allocation as in a storm of distinct records; the texts once,
// and each chat's queue of them, which shares the texts.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/typical_record.hpp"
#include "bot/chat_queue.hpp"
#include "heap_in_use.hpp"

int main() {
  const auto start = qx_test::heap_in_use();
  std::vector<std::shared_ptr<const std::string>> texts;
  texts.reserve(ChatQueue::MAX_QUEUED);
  for (std::size_t i = 0; i < ChatQueue::MAX_QUEUED; ++i) {
    const std::string relayed = "2026-02-20T10:06:11.005Z - core-01.xanto.example.net:45045 - 17\n" +
                                qx_bench::RECORD + " #" + std::to_string(i);
    // A copy, as broadcast's markup clean-up makes one: no spare capacity.
    texts.push_back(std::make_shared<const std::string>(relayed));
  }
  const auto with_texts = qx_test::heap_in_use();
  ChatQueue first(1001);
  ChatQueue second(1002);
  for (const auto& text : texts) first.push_relay({OutgoingMessage::Kind::Text, text, {}, SendClock::now()});
  const auto one_queue = qx_test::heap_in_use();
  for (const auto& text : texts) second.push_relay({OutgoingMessage::Kind::Text, text, {}, SendClock::now()});
  const auto two_queues = qx_test::heap_in_use();
  const auto text_bytes = with_texts - start - static_cast<long long>(texts.capacity() * sizeof(texts[0]));
  std::cout << "chat queue at its bound of " << ChatQueue::MAX_QUEUED << " relays (" << texts[0]->size()
            << "-byte texts): the texts " << text_bytes / 1024 << " KiB, once for all chats; each chat's queue "
            << (one_queue - with_texts) / 1024 << " KiB more (" << (two_queues - one_queue) / 1024
            << " KiB for the second); a full chat alone "
            << (one_queue - start - static_cast<long long>(texts.capacity() * sizeof(texts[0]))) / 1024 << " KiB\n";
  return first.size() + second.size() == 2 * ChatQueue::MAX_QUEUED ? 0 : 1;
}

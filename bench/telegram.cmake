# sendMessage throughput and latency against the fake Bot API, with kept-alive
# connections and with a new TLS connection per request.
if(TARGET test_fake_bot_api)
  add_executable(bench_telegram_send ${CMAKE_CURRENT_LIST_DIR}/telegram_send.cpp)
  target_link_libraries(bench_telegram_send PRIVATE telegram test_fake_bot_api qx_warnings)
endif()

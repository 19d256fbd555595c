# sendMessage against the fake Bot API (in a process of its own): client CPU
# per request over kept-alive connections, side by side with a raw Beast
# loop, and the cost of a new TLS connection per request.
if(TARGET test_fake_bot_api)
  add_executable(bench_telegram_send ${CMAKE_CURRENT_LIST_DIR}/telegram_send.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/raw_beast_send.cpp)
  target_include_directories(bench_telegram_send PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_telegram_send PRIVATE telegram test_fake_bot_api Boost::headers Boost::system
                                                    OpenSSL::SSL OpenSSL::Crypto qx_warnings)
endif()

# getUpdates against the fake Bot API: client CPU to read an answer of 100
# text messages.
if(TARGET test_fake_bot_api)
  add_executable(bench_telegram_read_updates ${CMAKE_CURRENT_LIST_DIR}/telegram_read_updates.cpp)
  target_include_directories(bench_telegram_read_updates PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_telegram_read_updates PRIVATE telegram test_fake_bot_api qx_warnings)
endif()

# The fake Telegram Bot API (HTTPS on loopback), for the client's tests, the
# bot's end-to-end tests, the demo and the benchmarks.
add_library(test_fake_bot_api STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_bot_api.cpp)
target_include_directories(test_fake_bot_api PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_fake_bot_api
  PUBLIC test_support_paths nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto qx_warnings)

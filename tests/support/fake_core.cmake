# The fake core: a scripted TLS WebSocket IPN server for tests, the demo and benchmarks.
add_library(test_fake_core STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_core.cpp)
target_include_directories(test_fake_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_fake_core
  PUBLIC test_support_paths Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE qx_warnings)

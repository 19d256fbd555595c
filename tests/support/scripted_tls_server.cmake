# The scripted TLS server (every byte on the wire paced by a script), for
# the tests of the Bot API client's transport.
add_library(test_scripted_tls_server STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_tls_server.cpp)
target_include_directories(test_scripted_tls_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_scripted_tls_server
  PUBLIC test_support_paths Threads::Threads
  PRIVATE OpenSSL::SSL OpenSSL::Crypto qx_warnings)

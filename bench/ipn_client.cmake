# The IPN client end to end against the fake core (in a child process): the
# client's CPU per journal record, and the idle cost of 100 running clients
# (small mains, bounded run time, not part of the tests).
if(TARGET test_fake_core)
  add_executable(bench_ipn_client ${CMAKE_CURRENT_LIST_DIR}/ipn_client.cpp)
  target_link_libraries(bench_ipn_client PRIVATE ipn_client test_fake_core qx_warnings)
  add_executable(bench_ipn_client_idle ${CMAKE_CURRENT_LIST_DIR}/ipn_client_idle.cpp)
  target_link_libraries(bench_ipn_client_idle PRIVATE ipn_client test_fake_core qx_warnings)
endif()

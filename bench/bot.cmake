# End-to-end figures of the real qx-zorvo: relay latency and resident memory.
# It runs the binary of a test build (the e2e harness exists only there).
if(TARGET e2e_harness)
  add_executable(bench_bot_e2e ${CMAKE_CURRENT_LIST_DIR}/bot_e2e.cpp)
  target_link_libraries(bench_bot_e2e PRIVATE e2e_harness qx_warnings)
endif()

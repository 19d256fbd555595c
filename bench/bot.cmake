# End-to-end figures of the real qx-zorvo: relay latency and resident memory.
# It runs the binary of a test build (the e2e harness exists only there).
if(TARGET e2e_harness)
  add_executable(bench_bot_e2e ${CMAKE_CURRENT_LIST_DIR}/bot_e2e.cpp)
  target_link_libraries(bench_bot_e2e PRIVATE e2e_harness qx_warnings)
endif()

# The storm of the busy day against the fake Bot API's limits; runs once,
# for minutes (the group drains at 20 a minute).
if(TARGET e2e_harness)
  add_executable(bench_bot_storm ${CMAKE_CURRENT_LIST_DIR}/bot_storm.cpp)
  target_link_libraries(bench_bot_storm PRIVATE e2e_harness qx_warnings)
endif()

# The heap of the chats' send queues at their bound.
add_executable(bench_chat_queue_memory ${CMAKE_CURRENT_LIST_DIR}/chat_queue_memory.cpp)
target_include_directories(bench_chat_queue_memory PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_chat_queue_memory PRIVATE zorvo_bot qx_warnings)

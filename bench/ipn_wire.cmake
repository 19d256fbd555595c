# Receive path of a journal record: RawEvent parse plus journal event.
add_executable(bench_ipn_wire ${CMAKE_CURRENT_SOURCE_DIR}/ipn_wire.cpp)
target_link_libraries(bench_ipn_wire PRIVATE ipn_client benchmark::benchmark qx_warnings)

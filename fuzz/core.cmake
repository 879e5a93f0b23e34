quarnel_fuzz(fuzz_packet_key SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_packet_key.cpp DEPS quarnel_core)

# The strict JSON reader and the profiles.json reader/writer.
#   build/fuzz/fuzz/fuzz_json ../shared/conformance/json-test-suite/test_parsing/*.json
quarnel_fuzz(fuzz_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_json.cpp DEPS quarnel_config)

# Shared build rules: warnings, sanitizers, and the two helpers every area
# uses to declare a library and its test executable.

set(QUARNEL_WARNINGS -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor)

# Include roots: the repository root (common/, os/, wire/) and the source roots
# of the programs, so includes read "common/log.h" or "core/flow_table.h".
set(QUARNEL_INCLUDE_ROOTS
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/engine/src
  ${PROJECT_SOURCE_DIR}/desk/src
  ${PROJECT_SOURCE_DIR}/cli/src)

add_library(quarnel_options INTERFACE)
target_include_directories(quarnel_options INTERFACE ${QUARNEL_INCLUDE_ROOTS})
target_compile_options(quarnel_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${QUARNEL_WARNINGS}>)
target_compile_definitions(quarnel_options INTERFACE
  QUARNEL_VERSION="${PROJECT_VERSION}")
# Asio is compiled once, not in every file that includes it: in its
# header-only form each such file compiled the library's non-template code
# (the reactor, the scheduler, socket and address operations) again. The
# definition is on every target of every build, because a file that saw the
# header-only form beside the separately compiled one would define the same
# functions twice in two ways. The compiled sources are common/asio_impl.cpp
# (every Asio user links quarnel_common) and dns/asio_ssl_impl.cpp (the TLS
# upstreams, beside OpenSSL). Beast stays header-only: its own compiled part
# (BOOST_BEAST_SEPARATE_COMPILATION) cost 21 CPU-seconds as a file of its own
# and saved nothing measurable in the UI host, its heaviest user.
target_compile_definitions(quarnel_options INTERFACE BOOST_ASIO_SEPARATE_COMPILATION)
if(QUARNEL_SANITIZE)
  # Variable-location tracking took a fifth to a quarter of each file's compile
  # time in the sanitizer build (measured per file: scripts/build-time). The
  # sanitizers' reports name file and line from the line tables alone, so this
  # build writes only those (-g1): the type descriptions that -g adds took a
  # sixth of a test file's compile time. QUARNEL_SANITIZE_DEBUG=-g brings them
  # back for a debugger session.
  set(QUARNEL_SANITIZE_DEBUG -g1 CACHE STRING "Debug-information level of the sanitizer build")
  #
  # Test code is built with every check the library code has. Leaving four
  # of UBSan's checks out of test code (null, alignment, vptr,
  # pointer-overflow: two fifths of a test unit's compile at -O0) looked free
  # but was not: the linker keeps the test objects' copies of inline and
  # template library functions, so the code under test then ran unchecked
  # copies (every differing inline function of the state library did, in its
  # test program). The same holds for ASan, which is why test code keeps it.
  target_compile_options(quarnel_options INTERFACE
    -fsanitize=address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    ${QUARNEL_SANITIZE_DEBUG} $<$<COMPILE_LANGUAGE:CXX>:-fno-var-tracking>)
  # ASan's checks as calls into its run-time (__asan_load4, ...) instead of
  # the inline shadow-memory test at each access: every access is checked as
  # before, but the compiler generates and optimises far less code. Measured
  # side by side: library units 8-9% cheaper to compile (state unit 0: 53.2
  # and 49.4 to 49.3 and 44.8 CPU-seconds), test units at -O0 0-5%; the tests
  # run about a third longer (the whole ctest 141 and 158 to 192 and 209
  # CPU-seconds without the shell tests): about 1 CPU-minute more in a whole
  # run against about 2.4 less in the compile. OFF gives back the inline
  # checks, e.g. to time the tests.
  option(QUARNEL_ASAN_CALLS "ASan's checks as calls instead of inline sequences" ON)
  if(QUARNEL_ASAN_CALLS)
    target_compile_options(quarnel_options INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:--param=asan-instrumentation-with-call-threshold=0>)
  endif()
  target_link_options(quarnel_options INTERFACE -fsanitize=address,undefined)
  # The test build links some thirty sanitizer programs with line tables;
  # lld does it in about 40% of the CPU time GNU ld takes (the common tests:
  # 6.0 CPU-seconds with GNU ld, 3.6 with gold, 2.5 with lld). Where lld is
  # missing, GNU ld links as before.
  find_program(QUARNEL_LLD ld.lld)
  if(QUARNEL_LLD)
    target_link_options(quarnel_options INTERFACE -fuse-ld=lld)
  endif()
endif()

# Precompiled headers (QUARNEL_PCH, off by default): GoogleTest for the test
# executables, fmt and the common standard headers for every target, Asio and
# nlohmann/json where the area links them. Measured with g++ 12 on the
# sanitizer build they save no CPU time (loading a 130-200 MB image per file
# costs about what parsing the headers did), so the option stays for other
# compilers and settings. With ccache, the launcher sets the sloppiness that
# precompiled headers need and -fpch-preprocess lets ccache hash them.
option(QUARNEL_PCH "Precompile the heavy third-party headers per target" OFF)
set(QUARNEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <vector> <fmt/core.h> <fmt/format.h>)
if(QUARNEL_PCH AND CCACHE_PROGRAM)
  target_compile_options(quarnel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
endif()

# quarnel_precompile(<target> [TEST] DEPS <targets...>): the precompiled
# headers of one target, chosen from what it links.
function(quarnel_precompile target)
  if(NOT QUARNEL_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST" "" "DEPS" ${ARGN})
  set(heavy "")
  foreach(dep ${ARG_DEPS})
    if(dep STREQUAL "nlohmann_json::nlohmann_json")
      list(APPEND heavy <nlohmann/json.hpp>)
    elseif(dep STREQUAL "Boost::headers")
      list(APPEND heavy <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
                        <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
    elseif(TARGET ${dep})
      get_target_property(inherited ${dep} QUARNEL_PCH_HEAVY)
      if(inherited)
        list(APPEND heavy ${inherited})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES heavy)
  # What a library precompiles beyond the common set, for its tests to reuse.
  set_property(TARGET ${target} PROPERTY QUARNEL_PCH_HEAVY ${heavy})
  set(headers ${QUARNEL_PCH_HEADERS} ${heavy})
  if(ARG_TEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# quarnel_unity(<target> <sources...>): compile the sources thirty-two to
# a unit (QUARNEL_UNITY_FILES), in the order given. Each file of an area
# repeats the standard library, the area's headers and the template code they
# instantiate (fmt, json, Asio, the records), which a unit parses and
# generates once. Measured side by side (bench/README.md, "Build cost"): two
# units of eight files cost about a fifth more than one of sixteen for test
# code and a tenth more for library code, and two of sixteen another 15% and
# 10% more than one of thirty-two. A unit of thirty-two files takes up to
# 2.3 GB to compile. A file's unit is fixed by its position, so adding a file
# moves only the units after it. The units are named after the target
# (unity_<target>_<n>), which ccache keys on. A source marked
# SKIP_UNITY_BUILD_INCLUSION is compiled alone. g++ takes every file
# of a unit but the first for a header and warns when a type of it holds a
# member of an anonymous-namespace type (-Wsubobject-linkage); in a source
# file such a type is file-local on purpose, so that warning is off here.
#
# A source marked QUARNEL_UNITY_SUPPORT (a test helper's out-of-line code
# that every unit of its tests would otherwise compile again: a fake's
# vtable and members, a client over Beast) takes no position: it joins the
# last unit, so adding one moves no other file and opens no unit of its own.
set(QUARNEL_UNITY_FILES 32 CACHE STRING "Source files compiled together in one unity unit")
function(quarnel_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:$<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>>)
  set(position 0)
  set(support "")
  foreach(source ${ARGN})
    get_source_file_property(is_support ${source} QUARNEL_UNITY_SUPPORT)
    if(is_support)
      list(APPEND support ${source})
      continue()
    endif()
    math(EXPR unit "${position} / ${QUARNEL_UNITY_FILES}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${target}_${unit})
    math(EXPR position "${position} + 1")
  endforeach()
  set(last 0)
  if(position GREATER 0)
    math(EXPR last "(${position} - 1) / ${QUARNEL_UNITY_FILES}")
  endif()
  foreach(source ${support})
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${target}_${last})
  endforeach()
endfunction()

# quarnel_library(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
function(quarnel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC quarnel_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(QUARNEL_UNITY_LIBS)
    quarnel_unity(${target} ${ARG_SOURCES})
  endif()
  quarnel_precompile(${target} DEPS ${ARG_DEPS})
endfunction()

# The compile options of test code, beside the library's (quarnel_test and the
# sanitizer probe below).
#
# Test code is compiled without optimisation: the code under test keeps the
# libraries' level (TEST_OPT, -Og by default) but for the inline functions
# the linker takes from test objects, and half of a test file's compile time
# was the optimiser working on GoogleTest's expanded assertions, which run
# once.
#
# UBSan's checks in test code stop the program with a trap instead of calling
# the run-time's reporter. Each call needed a static record of the check
# (source position, types) and its call sequence; at -O0 the test units held
# tens of thousands of them, and the traps make those units about a sixth
# cheaper to compile and their objects half the size (bench/README.md, "Build
# cost"). Every check stays: a broken one still stops the program, and
# ASan's handler (handle_sigill, set by quarnel_sanitizer_defaults) prints
# the function, file and line where it broke, without UBSan's own words on
# what broke. The one check a trap cannot carry is vptr (it asks the run-time
# about the dynamic type), so test code goes without it; library code keeps
# the reporter and every check, vptr included, but for the copies of inline
# library functions that the linker takes from test objects (it keeps the
# first copy it meets, and test objects come first), which trap too and go
# without vptr (71 of them in the state tests, nearly all nlohmann's and the
# standard library's). QUARNEL_TEST_UBSAN_TRAP=OFF brings the reporter back
# to test code.
option(QUARNEL_TEST_UBSAN_TRAP "UBSan's checks in test code as traps" ON)
function(quarnel_test_code_options target)
  if(QUARNEL_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0>)
    if(QUARNEL_TEST_UBSAN_TRAP)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fsanitize-undefined-trap-on-error>)
    endif()
    target_link_libraries(${target} PRIVATE quarnel_sanitizer_defaults)
  endif()
endfunction()

# quarnel_test(<target> SOURCES <files...> [DEPS <targets...>] [LOOPBACK_NETNS])
# One executable per area, registered with CTest as a single test so CTest's
# summary counts areas and the GoogleTest output names the failing case.
# LOOPBACK_NETNS: the area starts the real programs, so CTest runs it in a
# network namespace with only loopback up where the machine allows
# (scripts/in-loopback-netns).
function(quarnel_test target)
  if(NOT QUARNEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "LOOPBACK_NETNS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE quarnel_options ${ARG_DEPS} GTest::gtest GTest::gmock quarnel_test_main)
  quarnel_test_code_options(${target})
  # Test files are compiled thirty-two to a unit (quarnel_unity): the wire
  # tests took 64 CPU-seconds apart, 32 eight to a unit. A test file whose
  # file-local helpers or constants share a name with a neighbour's (`ip()`, `kNow`,
  # `N()`, ...) puts its tests in a namespace named after the file
  # (quarnel::dns::server_test), which keeps those names its own.
  if(QUARNEL_UNITY_TESTS)
    quarnel_unity(${target} ${ARG_SOURCES})
  endif()
  quarnel_precompile(${target} TEST DEPS ${ARG_DEPS})
  if(ARG_LOOPBACK_NETNS)
    add_test(NAME ${target} COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-loopback-netns $<TARGET_FILE:${target}>
             --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # A test program that hangs fails on its own after half an hour instead of
  # holding the whole run until CI gives up without saying which one it was.
  # The limit only guards against a hang: the slowest programs take a few
  # minutes alone, and the monitors' tests took more than ten beside twelve
  # CPU spinners on four cores.
  set_tests_properties(${target} PROPERTIES TIMEOUT 1800
    ENVIRONMENT "QUARNEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/ubsan-suppressions.txt")
endfunction()

# quarnel_bench_program(<target> SOURCES <files...> [DEPS <targets...>])
# A program of bench/: an executable in the bench build (QUARNEL_BENCH). In
# the test build (QUARNEL_BENCH_CHECK) its sources are only compiled, with
# the test build's flags and the program's own include paths and
# definitions, through g++'s front end (scripts/compile-syntax-only): the
# benchmarks use the libraries' interfaces, which change under them, and
# nothing else that CI builds compiles them. Costs and limits in
# bench/README.md ("The compile check").
function(quarnel_bench_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(QUARNEL_BENCH)
    add_executable(${target} ${ARG_SOURCES})
  else()
    # A helper source several programs share (QUARNEL_BENCH_HELPERS, set in
    # bench/CMakeLists.txt) is checked with the first program that has it:
    # it reads none of a program's own settings.
    set(sources "")
    get_property(checked GLOBAL PROPERTY QUARNEL_BENCH_CHECKED_HELPERS)
    foreach(source ${ARG_SOURCES})
      if(source IN_LIST QUARNEL_BENCH_HELPERS)
        if(source IN_LIST checked)
          continue()
        endif()
        set_property(GLOBAL APPEND PROPERTY QUARNEL_BENCH_CHECKED_HELPERS ${source})
        list(APPEND checked ${source})
      endif()
      list(APPEND sources ${source})
    endforeach()
    add_library(${target} OBJECT ${sources})
    set_target_properties(${target} PROPERTIES
      C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/compile-syntax-only
      CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/compile-syntax-only)
  endif()
  target_link_libraries(${target} PRIVATE quarnel_options ${ARG_DEPS})
endfunction()

# quarnel_bench(<target> SOURCES <files...> [DEPS <targets...>]): a Google
# Benchmark program.
function(quarnel_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  quarnel_bench_program(${target} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# quarnel_area(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>] [LOOPBACK_NETNS])
# The usual shape of a folder: every .cpp beside its CMakeLists.txt (and in
# its subfolders other than tests/) makes the library <target>; every .cpp in
# tests/ makes the test executable <target>_tests. Files are globbed so that
# adding one never means touching a shared list.
function(quarnel_area target)
  cmake_parse_arguments(ARG "LOOPBACK_NETNS" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  # A subfolder with its own CMakeLists.txt is an area of its own.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n ${nested})
    get_filename_component(ndir ${n} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${ndir}/")
  endforeach()
  quarnel_library(${target} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    if(ARG_LOOPBACK_NETNS)
      quarnel_test(${target}_tests SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS} LOOPBACK_NETNS)
    else()
      quarnel_test(${target}_tests SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# One way to declare every target.
#
# tolvarine_module(NAME DIR [ITEST_LAUNCHER script] [TEST_GROUP group] [INCLUDE_ROOT dir]
#                  [DEPS targets...])
#   A static library `tvr_NAME` from DIR/*.cpp, its headers included by their path under
#   INCLUDE_ROOT (DIR's parent unless given: a module inside another's folder names the root).
#   DIR/*_test.cpp join the unit-test binary `GROUP_unit_tests` (ctest label "unit"),
#   DIR/*_itest.cpp the integration binary `GROUP_integration_tests` (label "integration");
#   GROUP is the module's own name unless given. Both link the shared fixtures of tests/support.
#   ITEST_LAUNCHER runs every integration test through a wrapper (a private keyring, say); the
#   modules of a group that share one join `GROUP_<wrapper>_integration_tests` ("with_keyring.sh":
#   `GROUP_keyring_integration_tests`).
#   A few large binaries link far faster than one per module, and each test still runs in a
#   process of its own (one ctest call per test). `NAME_unit_tests` and `NAME_integration_tests`
#   stay as targets that build the binary holding the module's tests; `tolvarine_test_binary`
#   names that binary.

set(TOLVARINE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 and above reports false overlaps in std::string concatenation (its bug 105651),
  # and at -O3 false overflows and out-of-bounds copies in the same library code; clang's builds
  # keep these warnings.
  list(APPEND TOLVARINE_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)
endif()
if(TOLVARINE_WERROR)
  list(APPEND TOLVARINE_WARNINGS -Werror)
endif()

if(TOLVARINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # No dynamic-type check: WebKit's script engine, built without type information, binds to the
  # standard library templates our executables instantiate (shared_ptr's release among them),
  # and the check then ends the window helper over the engine's own objects.
  add_compile_options(-fno-sanitize=vptr)
  # Line tables only: sanitizer reports keep file:line, and objects shrink by a third or more,
  # which the compiles and the links both feel. Comes after the build type's -g, so it wins.
  add_compile_options(-g1)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent code: the sanitizers' per-check records make millions of pointers that a
  # position-independent binary relocates at every start, and every test is a process of its
  # own. Nothing here is a shared library.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()
if(TOLVARINE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tolvarine_apply_warnings target)
  target_compile_options(${target} PRIVATE ${TOLVARINE_WARNINGS})
endfunction()

# The default BFD linker spends most of a test binary's link reading the debug info of the static
# libraries; lld links the same binary in a quarter of the time, gold in half.
option(TOLVARINE_FAST_LINKER "Link with lld, or else gold, when the compiler can" ON)
if(TOLVARINE_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker lld gold)
    check_linker_flag(CXX -fuse-ld=${linker} TOLVARINE_LINKER_${linker})
    if(TOLVARINE_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()

# What every test binary precompiles once: the test framework, the JSON library and the standard
# headers nearly every test includes.
set(TOLVARINE_TEST_PCH <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic>
    <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <string_view> <thread> <utility> <vector>)

# What every library precompiles: the JSON and formatting libraries, libsodium and the standard
# headers most sources include. Their parse was about half of a typical source's compile.
set(TOLVARINE_LIB_PCH <nlohmann/json.hpp> <fmt/format.h> <sodium.h> <algorithm> <array> <atomic>
    <chrono> <condition_variable> <cstdint> <deque> <filesystem> <functional> <future> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility> <variant>
    <vector>)

# clang takes one header for all libraries (it checks only the flags that change the parse, and
# every library gets the same: -pthread everywhere for that). GCC rejects a header built with
# other definitions, so there each library builds its own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-pthread)
  add_library(tvr_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/lib_pch.cpp)
  target_link_libraries(tvr_lib_pch PRIVATE PkgConfig::SODIUM nlohmann_json::nlohmann_json fmt::fmt)
  tolvarine_apply_warnings(tvr_lib_pch)
  target_precompile_headers(tvr_lib_pch PRIVATE ${TOLVARINE_LIB_PCH})
endif()

option(TOLVARINE_UNITY_TESTS "Compile the tests of a binary several to a unit" ON)

# tolvarine_test_binary(NAME KIND OUT): in OUT the binary that holds the KIND ("unit",
# "integration") tests of module NAME, empty when it has none.
function(tolvarine_test_binary name kind out)
  get_property(exe GLOBAL PROPERTY TOLVARINE_TESTS_OF_${name}_${kind})
  set(${out} "${exe}" PARENT_SCOPE)
endfunction()

function(tolvarine_module name)
  cmake_parse_arguments(M "" "DIR;ITEST_LAUNCHER;TEST_GROUP;INCLUDE_ROOT" "DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  if(NOT M_TEST_GROUP)
    set(M_TEST_GROUP ${name})
  endif()
  file(GLOB all_cpp CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/internal/*.cpp)
  file(GLOB unit_cpp CONFIGURE_DEPENDS ${M_DIR}/*_test.cpp)
  file(GLOB itest_cpp CONFIGURE_DEPENDS ${M_DIR}/*_itest.cpp)
  set(lib_cpp ${all_cpp})
  if(unit_cpp)
    list(REMOVE_ITEM lib_cpp ${unit_cpp})
  endif()
  if(itest_cpp)
    list(REMOVE_ITEM lib_cpp ${itest_cpp})
  endif()

  set(target tvr_${name})
  if(lib_cpp)
    add_library(${target} STATIC ${lib_cpp})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    tolvarine_apply_warnings(${target})
    if(TARGET tvr_lib_pch)
      target_precompile_headers(${target} REUSE_FROM tvr_lib_pch)
    else()
      target_precompile_headers(${target} PRIVATE ${TOLVARINE_LIB_PCH})
    endif()
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    set(scope INTERFACE)
  endif()
  # Headers are included by their path under the tree root: "base/error.hpp".
  set(parent ${M_INCLUDE_ROOT})
  if(NOT parent)
    get_filename_component(parent ${M_DIR} DIRECTORY)
  endif()
  target_include_directories(${target} ${scope} ${parent})

  if(NOT TOLVARINE_TESTS OR TOLVARINE_FUZZ)
    return()
  endif()
  foreach(kind unit integration)
    set(launcher "")
    if(kind STREQUAL "unit")
      set(srcs ${unit_cpp})
      set(exe ${M_TEST_GROUP}_unit_tests)
    else()
      set(srcs ${itest_cpp})
      set(exe ${M_TEST_GROUP}_integration_tests)
      if(M_ITEST_LAUNCHER)
        set(launcher ${M_ITEST_LAUNCHER})
        get_filename_component(wrapper ${launcher} NAME_WE)
        string(REGEX REPLACE "^with_" "" wrapper ${wrapper})
        set(exe ${M_TEST_GROUP}_${wrapper}_integration_tests)
      endif()
    endif()
    if(NOT srcs)
      continue()
    endif()
    if(NOT TARGET ${exe})
      add_executable(${exe})
      target_link_libraries(${exe} PRIVATE tvr_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      tolvarine_apply_warnings(${exe})
      # Test sources are most of the build, and most of their parse is these headers.
      target_precompile_headers(${exe} PRIVATE ${TOLVARINE_TEST_PCH})
      set_property(GLOBAL APPEND PROPERTY TOLVARINE_TEST_BINARIES ${exe})
      if(launcher)
        # gtest_discover_tests runs listing and tests through the target's emulator.
        set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${launcher})
      endif()
      # ctest starts the costliest first. Until a run has measured them, integration tests
      # (and above all those that start whole devices) count as the long ones, so the run
      # does not end on one long test started last.
      set(cost 1)
      if(kind STREQUAL "integration")
        set(cost 10)
        if(launcher)
          set(cost 20)
        endif()
      endif()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${kind} COST ${cost}
        ENVIRONMENT "TOLVARINE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
    target_sources(${exe} PRIVATE ${srcs})
    target_link_libraries(${exe} PRIVATE ${target})
    set_property(GLOBAL PROPERTY TOLVARINE_TESTS_OF_${name}_${kind} ${exe})
    if(NOT exe STREQUAL ${name}_${kind}_tests)
      add_custom_target(${name}_${kind}_tests)
      add_dependencies(${name}_${kind}_tests ${exe})
    endif()
  endforeach()
endfunction()

# tolvarine_fuzzer(NAME SOURCE DEPS...): a libFuzzer binary `fuzz_NAME`, corpus in fuzz/corpus/NAME.
function(tolvarine_fuzzer name source)
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TOLVARINE_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  tolvarine_apply_warnings(fuzz_${name})
endfunction()

# tolvarine_bench(NAME SOURCE DEPS...): a Google Benchmark binary `bench_NAME` (not part of the tests).
function(tolvarine_bench name source)
  add_executable(bench_${name} ${source})
  target_link_libraries(bench_${name} PRIVATE ${ARGN} benchmark::benchmark)
  tolvarine_apply_warnings(bench_${name})
endfunction()

# tolvarine_layer_module(AGGREGATE NAME [ITEST_LAUNCHER script] DEPS...): the module in src/NAME
# of the calling folder, when that folder exists, added to the INTERFACE library AGGREGATE
# (tolvarine_core, ...). Its tests join the layer's binaries (core_unit_tests, ...).
function(tolvarine_layer_module aggregate name)
  cmake_parse_arguments(L "" "ITEST_LAUNCHER" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/${name})
  string(REGEX REPLACE "^tolvarine_" "" layer ${aggregate})
  if(EXISTS ${dir})
    tolvarine_module(${name} DIR ${dir} ITEST_LAUNCHER "${L_ITEST_LAUNCHER}" TEST_GROUP ${layer}
      DEPS ${L_UNPARSED_ARGUMENTS})
    target_link_libraries(${aggregate} INTERFACE tvr_${name})
  endif()
endfunction()

# tolvarine_group_test_units(): after every module is declared. Most of a test's compile is the
# code it instantiates from shared headers (the JSON library, the framework's assertions,
# variants), so tests compiled several to a unit emit that code once for all of them.
# cmake/unity_groups.py puts together only tests of which neither mentions a name the other
# declares at namespace scope; the grouping is made again whenever a test source changes.
function(tolvarine_group_test_units)
  get_property(binaries GLOBAL PROPERTY TOLVARINE_TEST_BINARIES)
  if(NOT TOLVARINE_UNITY_TESTS OR NOT binaries)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(args)
  set(all_sources)
  foreach(exe IN LISTS binaries)
    get_target_property(srcs ${exe} SOURCES)
    list(FILTER srcs INCLUDE REGEX "_i?test\\.cpp$")
    list(APPEND args ${exe} ${srcs} --)
    list(APPEND all_sources ${srcs})
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py)
  set(out ${CMAKE_BINARY_DIR}/test_unity_groups.cmake)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} ${out} 8 ${args}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "grouping the test sources into units failed")
  endif()
  include(${out})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${script} ${all_sources})
endfunction()

# Helpers every folder uses to declare tests, fuzz targets and benchmarks the same way.
include(GoogleTest)

set(TAVIX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Extra compile options of the test programs' own sources (not of the code
# they test): CI's sanitizer tree compiles them at -O0, where the assertion
# macros cost half the compile time of -O1. The benchmarks' own sources take
# them too: that tree compiles the benchmarks without running them.
set(TAVIX_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options added to test programs' and benchmarks' sources")

# g++ 12 at -O3 (Release) reports -Wrestrict, -Warray-bounds,
# -Wstringop-overflow and -Wstringop-overread inside the standard library's
# inlined std::string copies, on a short literal assigned to a string or
# joined to one ("n" + std::to_string(i), std::string(dir) + "name"), whose
# buffers cannot overlap or overrun: known false positives of that release
# (GCC bugs 105329 and 105651 among them), and tests build strings that way
# throughout. Test programs and the fuzz targets' replay programs built with
# g++ 12 leave these four warnings out; everything else keeps them, and the
# sanitizer tree builds the same test sources with clang's warnings and
# checks their bounds as they run.
set(TAVIX_TEST_NO_STRING_FALSE_POSITIVES "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(TAVIX_TEST_NO_STRING_FALSE_POSITIVES -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
                                           -Wno-stringop-overread)
endif()

# TAVIX_TEST_PCH: the test programs compile GoogleTest's and GoogleMock's
# headers once, into one precompiled header every test program reuses. At -O0
# reading those headers is half of a typical test source's compile (about two
# of four seconds under the sanitizers). g++ and clang, each with its own kind
# of header; any other compiler reads the headers in each source.
option(TAVIX_TEST_PCH "Test programs share one precompiled GoogleTest header (g++, clang)" OFF)
if(TAVIX_TEST_PCH AND NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(TAVIX_TEST_PCH OFF)
endif()
# TAVIX_TEST_UNITY: a test program's sources compile in batches of this many,
# each batch one translation unit (0, the default: each on its own). A test
# source's fixed cost (the shared header, the project's headers, GoogleTest's
# templates each source instantiates again) is then paid once a batch.
set(TAVIX_TEST_UNITY 0 CACHE STRING "Test sources compiled together, this many a unit (0: apart)")
# The program that owns the shared header: built first, never run. An
# executable, so the header is compiled as the test programs' sources are
# (position-independent executable code, their options).
function(tavix_test_pch_owner)
  if(TARGET tavix_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/tavix_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() { return 0; }\n")
  endif()
  add_executable(tavix_test_pch ${src})
  target_compile_options(tavix_test_pch PRIVATE ${TAVIX_TEST_NO_STRING_FALSE_POSITIVES} ${TAVIX_TEST_COMPILE_OPTIONS})
  target_link_libraries(tavix_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(tavix_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# tavix_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>] [NO_MAIN]
#                 [NO_PCH] [NO_UNITY] [UNITY_APART <files...>] [TIMEOUT <seconds>]
#                 [ENV <name=value>] [COST <n>])
# A GoogleTest executable whose cases are registered with CTest one by one.
# Tests discover at test time, so building never runs a test binary. NO_MAIN:
# the test supplies its own main() (for example to act as a helper process).
# TIMEOUT: each case's limit (default 300 seconds). NO_PCH: the sources
# include something of their own before the system's headers (see
# TAVIX_TEST_PCH), which a header read first would undo. NO_UNITY: the
# program's sources build apart also under TAVIX_TEST_UNITY; UNITY_APART: these
# of its sources do (each defines helpers of its own under the names another
# source of the program uses). ENV: one variable
# set for each case. COST: each case's CTest cost, for programs whose cases
# take long: CTest starts the costliest first (a fresh tree has no times of
# its own yet), so a long case does not start last and run on alone.
function(tavix_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN;NO_PCH;NO_UNITY" "TIMEOUT;ENV;COST" "SOURCES;LIBS;LABELS;UNITY_APART" ${ARGN})
  if(NOT TAVIX_TESTS OR TAVIX_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVIX_TEST_NO_STRING_FALSE_POSITIVES} ${TAVIX_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tavix_fixtures GTest::gtest GTest::gmock Threads::Threads)
  if(TAVIX_TEST_UNITY AND NOT T_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVIX_TEST_UNITY})
    if(T_UNITY_APART)
      set_source_files_properties(${T_UNITY_APART} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # A fixture in an unnamed namespace that a test's class derives from is
    # one source's own; g++ takes a source read into the batch for a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(TAVIX_TEST_PCH AND NOT T_NO_PCH)
    tavix_test_pch_owner()
    target_precompile_headers(${name} REUSE_FROM tavix_test_pch)
  endif()
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # The discovered tests' properties are written out flat, so a list of
  # labels would lose all but its first: each test program has one label,
  # "unit" unless it names another.
  list(LENGTH T_LABELS n_labels)
  if(n_labels GREATER 1)
    message(FATAL_ERROR "tavix_add_gtest(${name}): one label per test program")
  elseif(n_labels EQUAL 0)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(more)
  if(T_ENV)
    list(APPEND more ENVIRONMENT ${T_ENV})
  endif()
  if(T_COST)
    list(APPEND more COST ${T_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} ${more})
  # Label "tsan": the test also runs in CI's ThreadSanitizer tree, which builds
  # only the target tsan_checks.
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_checks ${name})
  endif()
endfunction()

# tavix_add_fuzz(<name> SOURCES <files...> [LIBS <targets...>] CORPUS <dir>)
# The source defines LLVMFuzzerTestOneInput. In a fuzz build (clang, TAVIX_FUZZ)
# it becomes a libFuzzer binary run briefly on its seed corpus. In clang's
# sanitizer tree with the tests on, it becomes one too, beside the tests:
# each run replays its corpus and fuzzes briefly beyond it. In any other
# build with the tests on it is linked with a replay driver that feeds every
# seed once, so the harness and the seeds are checked under the sanitizers
# on every run.
set(TAVIX_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs in CTest")
set(TAVIX_FUZZ_BESIDE_TESTS OFF)
if(TAVIX_SANITIZE AND TAVIX_TESTS AND NOT TAVIX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TAVIX_FUZZ_BESIDE_TESTS ON)
  # libFuzzer linked as a plain archive: -fsanitize=fuzzer at the link would
  # name the C++ library before the shared sanitizer runtime, which must be
  # the first library a program loads.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE TAVIX_FUZZER_ARCHIVE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
function(tavix_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  set(budget -max_total_time=${TAVIX_FUZZ_SECONDS})
  if(TAVIX_FUZZ OR TAVIX_FUZZ_BESIDE_TESTS)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set(labels fuzz)
    if(TAVIX_FUZZ)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      add_dependencies(fuzzers ${name})
    else()
      target_link_libraries(${name} PRIVATE ${TAVIX_FUZZER_ARCHIVE})
      set(labels "unit;fuzz")
    endif()
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    add_test(NAME fuzz_${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     $<TARGET_FILE:${name}> ${budget}
                     -timeout=10 -rss_limit_mb=2048 ${work} ${F_CORPUS})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS "${labels}" TIMEOUT 300
                         FIXTURES_REQUIRED fuzzdir_${name})
    add_test(NAME fuzzdir_${name} COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
    set_tests_properties(fuzzdir_${name} PROPERTIES LABELS "${labels}" FIXTURES_SETUP fuzzdir_${name})
  elseif(TAVIX_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${TAVIX_SOURCE_ROOT}/testing/fuzz_replay_main.cpp)
    # The targets are test code: g++ 12's string false positives stay off
    # here as in the test programs.
    target_compile_options(${name}_replay PRIVATE ${TAVIX_TEST_NO_STRING_FALSE_POSITIVES})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "unit;fuzz-replay" TIMEOUT 300)
  endif()
endfunction()

# tavix_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
# Google Benchmark executables: built when the library is present, never run by CI.
function(tavix_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVIX_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# The Release tree of CI builds only what its checks run (the tests labelled
# "valgrind" and "shape"): a folder that adds such a test names the targets the
# test runs with tavix_release_check(), and CI builds the target release_checks.
# Its ThreadSanitizer tree likewise builds only tsan_checks (see tavix_add_gtest).
if(NOT TARGET release_checks)
  add_custom_target(release_checks)
  add_custom_target(tsan_checks)
endif()
function(tavix_release_check)
  add_dependencies(release_checks ${ARGN})
endfunction()

# tavix_bind_locally(<shared library> NAMES <file> [ARCHIVES <static libraries...>])
# Calls among the library's own functions skip the dynamic linker: it links
# with -Bsymbolic-functions, so each is a direct call instead of a jump
# through a PLT stub and a GOT slot. Data, and the names the library exports,
# are unchanged. Kept interposable, so that a program's own definition still
# receives the library's calls as before:
# - each name in NAMES, a line "<name> <who defines it again>" (# starts a
#   comment);
# - every function the ARCHIVES define: a program linking the same archive
#   carries its own copy and hands the library that one.
# The sources keep semantic interposition (no -fno-semantic-interposition):
# it would also bind a listed name's calls from its own file, and measured
# nothing beyond the link option on the libraries' reads.
function(tavix_bind_locally lib)
  cmake_parse_arguments(B "" "NAMES" "ARCHIVES" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${B_NAMES})

  set(archives "")
  foreach(a IN LISTS B_ARCHIVES)
    list(APPEND archives "$<TARGET_FILE:${a}>")
  endforeach()
  list(JOIN archives "|" archives)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${lib}-interposable.list)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNM=${CMAKE_NM} -DNAMES=${B_NAMES}
            "-DARCHIVES=${archives}" -P ${TAVIX_SOURCE_ROOT}/cmake/InterposableList.cmake
    DEPENDS ${B_NAMES} ${TAVIX_SOURCE_ROOT}/cmake/InterposableList.cmake ${B_ARCHIVES}
    COMMENT "Listing the interposable functions of ${lib}" VERBATIM)
  add_custom_target(${lib}_interposable DEPENDS ${out})
  add_dependencies(${lib} ${lib}_interposable)
  set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${out})
  # Data stays bound at run time: a program reading a variable of the library
  # directly holds its own copy of it, which the library must use too. With
  # a list of its own, ld binds data locally unless told so.
  target_link_options(${lib} PRIVATE LINKER:-Bsymbolic-functions LINKER:--dynamic-list-data
                      LINKER:--dynamic-list=${out})

  # Every program of the tree that defines one of the library's functions
  # again is covered by the list (checked on whatever the tree has built).
  if(TAVIX_TESTS AND NOT TAVIX_FUZZ)
    find_package(Python3 COMPONENTS Interpreter QUIET)
    if(Python3_FOUND)
      add_test(NAME ${lib}_interposed_functions_listed
               COMMAND Python3::Interpreter ${TAVIX_SOURCE_ROOT}/cmake/check_interposed.py
                       $<TARGET_FILE:${lib}> ${out} ${CMAKE_BINARY_DIR} ${CMAKE_NM} ${CMAKE_READELF})
      set_tests_properties(${lib}_interposed_functions_listed PROPERTIES LABELS unit TIMEOUT 120)
    endif()
  endif()
endfunction()

find_package(Threads REQUIRED)
if(TAVIX_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

# tavix_write_target_graph(<file>): writes every target of the build, one line
# each: "name<TAB>type<TAB>source folder (relative)<TAB>linked items" (its
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES as set, generator expressions
# unexpanded). The layering check (scripts/check-layers.py) reads it. Called
# once all folders are read (cmake_language(DEFER) in the top folder).
function(tavix_write_target_graph file)
  set(lines "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(src ${t} SOURCE_DIR)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      set(links "")
      foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(items ${t} ${prop})
        if(items)
          list(APPEND links ${items})
        endif()
      endforeach()
      string(APPEND lines "${t}\t${type}\t${rel}\t${links}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${lines}")
endfunction()

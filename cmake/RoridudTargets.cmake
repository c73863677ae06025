# One static library per src/ folder, one GoogleTest executable per tests/ folder.

function(roridud_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(RORIDUD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Every .cpp below `dir`, except those in subfolders that are libraries of their own (have a CMakeLists.txt).
function(roridud_collect_sources dir out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB_RECURSE nested_lists "${dir}/*/CMakeLists.txt")
  foreach(list_file IN LISTS nested_lists)
    get_filename_component(nested_dir "${list_file}" DIRECTORY)
    list(FILTER all EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# roridud_unity(<target> [batch size]): the batch size defaults to RORIDUD_UNITY_BATCH_SIZE.
function(roridud_unity target)
  set(batch ${RORIDUD_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1 AND RORIDUD_UNITY_BATCH_SIZE GREATER 0)
    set(batch ${ARGV1})
  endif()
  if(batch GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A unity source includes the .cpp files, so GCC takes a class of a .cpp whose member has a file-local type
    # for a header's class (an ODR hazard only when a header does it, and headers hold no anonymous namespaces).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A library of ours that is named before it is defined would link by name, silently, and let a cycle build:
# refuse it at configure time.
function(roridud_require_defined target)
  foreach(dependency IN LISTS ARGN)
    if(dependency MATCHES "^roridud_" AND NOT TARGET ${dependency})
      message(FATAL_ERROR "${target} depends on ${dependency}, which is not defined yet: add its folder before "
                          "the folder of ${target} in the folder list of the top CMakeLists.txt. A library may "
                          "only depend on libraries added before it, so that the libraries cannot form a cycle.")
    endif()
  endforeach()
endfunction()

# roridud_library(<folder> [DEPS <targets>...])
# Builds every .cpp below src/<folder> into roridud_<folder> ("agents/model" gives roridud_agents_model).
# Dependencies are PUBLIC so that a folder's headers may expose the types of the folders it names.
function(roridud_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  roridud_collect_sources("${CMAKE_SOURCE_DIR}/src/${folder}" sources)
  string(REPLACE "/" "_" name "${folder}")
  set(target roridud_${name})
  roridud_require_defined(${target} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY RORIDUD_LIBRARIES ${target})
  if(sources)
    add_library(${target} STATIC ${sources})
    roridud_unity(${target})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    roridud_warnings(${target})
    roridud_use_library_pch(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# roridud_pch_owner(<target> <whose>): the object library that owns a shared precompiled header, compiled
# through cmake/pch-checksum.sh so that ccache keys the units reusing it on what it was made from.
function(roridud_pch_owner target whose)
  set(source "${CMAKE_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The owner of ${whose} shared precompiled header.\n")
  add_library(${target} OBJECT "${source}")
  roridud_warnings(${target})
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${RORIDUD_CCACHE_ENVIRONMENT};bash;${CMAKE_SOURCE_DIR}/cmake/pch-checksum.sh;${CCACHE_PROGRAM}")
  endif()
endfunction()

# The one precompiled header of the libraries: the standard headers most of their files include, and
# nlohmann/json, parsed once per configuration instead of once per unit (a second or two of a library's unit
# under the sanitizers, and platform/linux compiles file by file). GCC only: clang's precompiled headers refuse
# definitions that differ between the libraries.
set(RORIDUD_LIBRARY_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef>
  <cstdint> <deque> <exception> <filesystem> <functional> <future> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp>)

# Options every library unit shares with the precompiled header it reuses: Qt's targets compile their users
# with -fPIC, and GLib's with -pthread (which defines _REENTRANT), and a precompiled header is valid only with
# the same settings.
function(roridud_library_pch_options target)
  target_compile_options(${target} PRIVATE -fpch-preprocess -Winvalid-pch -fPIC -pthread)
endfunction()

function(roridud_use_library_pch target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET roridud_library_pch)
    roridud_pch_owner(roridud_library_pch "the libraries'")
    roridud_library_pch_options(roridud_library_pch)
    target_precompile_headers(roridud_library_pch PRIVATE ${RORIDUD_LIBRARY_PCH_HEADERS})
  endif()
  roridud_library_pch_options(${target})
  target_precompile_headers(${target} REUSE_FROM roridud_library_pch)
endfunction()

# Options every test translation unit shares with the precompiled header it reuses.
function(roridud_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess -Winvalid-pch>)
  # Qt's targets compile their users with -fPIC, and GLib's with -pthread (which defines _REENTRANT); a
  # precompiled header is valid only with the same settings, so every test unit takes both.
  target_compile_options(${target} PRIVATE -fPIC -pthread)
  # The precompiled header is built with the same options, so it stays valid at the lighter optimisation and
  # with the test programs' own sanitizer options.
  target_compile_options(${target} PRIVATE ${RORIDUD_LIGHT_OPTIMIZATION} ${RORIDUD_TEST_PROGRAM_OPTIONS})
  # With the headers precompiled, GCC 12 inlines std::string's concatenation differently and reports its known
  # false bounds warnings (GCC bugs 105329, 105651) on `std::string(n, c) + "\n"`; AddressSanitizer checks the
  # real bounds of the tests. Batched test files inline deeper still, and GCC 12 then takes the exception_ptr
  # of a std::variant it has not chosen for uninitialized.
  set(gcc12 "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>")
  target_compile_options(${target} PRIVATE
    "$<${gcc12}:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-restrict;-Wno-maybe-uninitialized>")
endfunction()

# The one precompiled header of the test programs: parsing GoogleTest, GoogleMock and nlohmann/json once per
# configuration instead of once per test folder.
function(roridud_define_test_pch)
  if(TARGET roridud_test_pch)
    return()
  endif()
  roridud_pch_owner(roridud_test_pch "the test programs'")
  target_link_libraries(roridud_test_pch PRIVATE GTest::gtest GTest::gmock)
  roridud_test_compile_options(roridud_test_pch)
  # CheckoutPaths.hpp: what the files named to a test program by roridud_path_definitions call.
  target_precompile_headers(roridud_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    "${CMAKE_SOURCE_DIR}/tests/support/CheckoutPaths.hpp")
endfunction()

# roridud_test(<folder> [TSAN] LIBS <targets>... [TWO_PROCESSORS <suites>...] [LONG <suites>...]
#              [ENVIRONMENT <NAME=VALUE>...])
# Builds every .cpp in tests/<folder> into one executable and registers its suites with ctest, labelled with the
# folder; TSAN also labels them "tsan" so that CI runs them under ThreadSanitizer. The files are built
# in batches, as the libraries are, so a folder's files may not share a file-local name. TWO_PROCESSORS names the
# suites that hold the product to the deadlines users meet on a whole desktop (the program or its full composition,
# an editor, the sound server, the gateway) or under a load of their own making: each run of them claims two
# processors, so that on a two-core machine no other test shares them (the builds beside the tests run at the
# lowest priority); they start before the others, those named first first. LONG names suites that wait in real
# time for minutes and use little processor meanwhile: they start first too, and claim a quarter of a processor
# under scripts/test's resource file (one without it), so that short tests run beside them. ENVIRONMENT sets variables for every suite's run (what the configure step found on the machine).
# SINGLE_THREADED names cases (Suite.Case) that run on the test's one thread (or only hand each step to a store's
# own queue and wait for it, as the other cases of their suite do) and only take long: a ThreadSanitizer build
# leaves them out, since it has nothing to check in them that the others do not and they were among its longest,
# and every other build runs them.
function(roridud_test folder)
  cmake_parse_arguments(ARG "TSAN" "" "LIBS;TWO_PROCESSORS;LONG;ENVIRONMENT;SINGLE_THREADED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target tests_${folder})
  roridud_define_test_pch()
  roridud_require_defined(${target} ${ARG_LIBS})
  set(labels ${folder})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY RORIDUD_TSAN_TESTS ${target})
  endif()
  add_executable(${target} ${sources})
  roridud_unity(${target} ${RORIDUD_TEST_UNITY_BATCH_SIZE})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} roridud_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  roridud_warnings(${target})
  roridud_test_compile_options(${target})
  # Every test program reuses one precompiled header of GoogleTest, GoogleMock and nlohmann/json, built once per
  # configuration by roridud_test_pch; -Winvalid-pch (an error with -Werror) says so if a program's options ever
  # stop matching it, instead of silently parsing the headers again.
  target_precompile_headers(${target} REUSE_FROM roridud_test_pch)
  set(omitted "")
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    set(omitted "${ARG_SINGLE_THREADED}")
  endif()
  # ctest registers the program's tests when it runs, one per suite (cmake/RoridudAddSuites.cmake says why).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(RORIDUD_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(RORIDUD_SUITES_PREFIX [==[${folder}.]==])
set(RORIDUD_SUITES_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(RORIDUD_SUITES_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(RORIDUD_SUITES_TWO_PROCESSORS [==[${ARG_TWO_PROCESSORS}]==])
set(RORIDUD_SUITES_LONG [==[${ARG_LONG}]==])
set(RORIDUD_SUITES_ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])
set(RORIDUD_SUITES_OMITTED [==[${omitted}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/RoridudAddSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  # Labels go on the folder's directory, which every test registered there inherits.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${labels})
endfunction()

# roridud_path_definitions(<target> <NAME>=<path>...)
# Names files to a test or benchmark program in compile definitions without compiling in the checkout's own path
# (tests/support/CheckoutPaths.hpp says why): a path in the build folder becomes
# `roridud::testing::buildPath("<relative>")`, one elsewhere in the checkout `roridud::testing::checkoutPath(...)`,
# and one outside it (the coding agents' folder, the same for every clone) stays a string literal.
function(roridud_path_definitions target)
  foreach(definition IN LISTS ARGN)
    string(FIND "${definition}" "=" equals)
    string(SUBSTRING "${definition}" 0 ${equals} name)
    math(EXPR start "${equals} + 1")
    string(SUBSTRING "${definition}" ${start} -1 path)
    if(path MATCHES "^\\$<")
      # A generator expression names a built program, which lies in the build folder.
      set(value "::roridud::testing::buildPath(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>\")")
    else()
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE in_build)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE in_checkout)
      if(in_build)
        file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${path}")
        set(value "::roridud::testing::buildPath(\"${relative}\")")
      elseif(in_checkout)
        file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
        set(value "::roridud::testing::checkoutPath(\"${relative}\")")
      else()
        set(value "\"${path}\"")
      endif()
    endif()
    target_compile_definitions(${target} PRIVATE "${name}=${value}")
  endforeach()
  # Test programs have the header from their precompiled header; any other program is given it once.
  get_target_property(precompiled ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(options ${target} COMPILE_OPTIONS)
  set(include "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/CheckoutPaths.hpp")
  if(NOT precompiled STREQUAL "roridud_test_pch" AND NOT include IN_LIST options)
    target_compile_options(${target} PRIVATE "${include}")
  endif()
endfunction()

# roridud_helper_programs(<target> [AGENT_LOOP_ORACLE] <program>...)
# The programs a test or benchmark starts, built before it and named to it by path in a compile definition: the
# table below maps each program to its definition. AGENT_LOOP_ORACLE names the python3 oracle the fake gateway
# answers agent-loop rounds with (RORIDUD_AGENT_LOOP_ORACLE), a script that is not built.
function(roridud_helper_programs target)
  cmake_parse_arguments(ARG "AGENT_LOOP_ORACLE" "" "" ${ARGN})
  set(helper_programs
    # program                          definition
    roridud                            RORIDUD_EXECUTABLE
    roridud-clipboard-snapshot-helper  RORIDUD_SNAPSHOT_HELPER
    roridud-clipboard-snapshot-helper-unsanitized  RORIDUD_SNAPSHOT_HELPER_UNSANITIZED
    roridud_fake_gateway               RORIDUD_FAKE_GATEWAY
    roridud_fake_tts                   RORIDUD_FAKE_TTS
    roridud_test_editor                RORIDUD_TEST_EDITOR
    roridud_text_fixture               RORIDUD_TEXT_FIXTURE
    roridud_minimal_qt                 RORIDUD_MINIMAL_QT
    roridud_minimal_qt_editor          RORIDUD_MINIMAL_QT_EDITOR
    roridud_minimal_tray               RORIDUD_MINIMAL_TRAY
    roridud_cpu_hog                    RORIDUD_CPU_HOG
    roridud_memory_hog                 RORIDUD_MEMORY_HOG)
  foreach(program IN LISTS ARG_UNPARSED_ARGUMENTS)
    list(FIND helper_programs "${program}" index)
    math(EXPR odd "${index} % 2")
    if(index EQUAL -1 OR odd)
      message(FATAL_ERROR "roridud_helper_programs: ${program} is not a helper program a test may start "
                          "(add it to the table in cmake/RoridudTargets.cmake)")
    endif()
    math(EXPR index "${index} + 1")
    list(GET helper_programs ${index} definition)
    add_dependencies(${target} ${program})
    roridud_path_definitions(${target} "${definition}=$<TARGET_FILE:${program}>")
  endforeach()
  if(ARG_AGENT_LOOP_ORACLE)
    roridud_path_definitions(${target} "RORIDUD_AGENT_LOOP_ORACLE=${CMAKE_SOURCE_DIR}/tools/agent-loop-oracle/oracle.py")
  endif()
endfunction()

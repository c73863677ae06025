# Included by ctest (through the test directory's TEST_INCLUDE_FILES) before it runs the tests of one test program.
# Registers one ctest test per GoogleTest suite, or per run of at most RORIDUD_SUITE_CASES cases of a long suite,
# instead of one per case: every process start of a sanitized test program costs a quarter to half a CPU-second
# before the first test runs, which, paid per case, was about a fifth of the sanitizer stages' test time.
# The long suites are cut so that two cores still share the work evenly at the end of a run.
#
# Set by the including file: RORIDUD_SUITES_PROGRAM (the test program), RORIDUD_SUITES_PREFIX (the test name's
# prefix, the folder and a dot), RORIDUD_SUITES_LIST (where the program's test list is kept between runs),
# RORIDUD_SUITES_WORKDIR, RORIDUD_SUITES_TWO_PROCESSORS (the suites whose runs claim two processors) and
# RORIDUD_SUITES_LONG (the suites that wait for minutes, started first) and RORIDUD_SUITES_OMITTED (the cases,
# Suite.Case, that this build does not run).

# RORIDUD_SUITE_CASES in the environment changes the run length (1: one process per case, as when a test seems to
# depend on a fresh process).
set(RORIDUD_SUITE_CASES 12)
if(DEFINED ENV{RORIDUD_SUITE_CASES})
  set(RORIDUD_SUITE_CASES "$ENV{RORIDUD_SUITE_CASES}")
endif()
# The kept list depends on the run length and on the suites that claim two processors or start first, as well as on
# the program.
# Each run's own time bound: a hung case fails its run within a road's bound plus a margin, instead of holding a
# CI stage for the presets' 30 minutes. The roads' runs wait on whole desktops, the long suites in real time.
set(RORIDUD_SUITE_TIMEOUT 900)
set(RORIDUD_TWO_PROCESSORS_TIMEOUT 1200)
set(RORIDUD_LONG_TIMEOUT 1200)
# The leading number changes when the listing itself changes, so that lists kept from before are made again.
string(MD5 claims_key
  "6;${RORIDUD_SUITES_TWO_PROCESSORS};${RORIDUD_SUITES_LONG};${RORIDUD_SUITES_OMITTED};${RORIDUD_SUITE_TIMEOUT};${RORIDUD_TWO_PROCESSORS_TIMEOUT};${RORIDUD_LONG_TIMEOUT}")
string(SUBSTRING "${claims_key}" 0 8 claims_key)
set(RORIDUD_SUITES_LIST "${RORIDUD_SUITES_LIST}.${RORIDUD_SUITE_CASES}.${claims_key}")

if(NOT EXISTS "${RORIDUD_SUITES_PROGRAM}")
  # A program that was not built fails as one test, as a missing program should, instead of vanishing.
  add_test("${RORIDUD_SUITES_PREFIX}NOT_BUILT" "${RORIDUD_SUITES_PROGRAM}")
  return()
endif()

# Listing a sanitized program's tests costs a process start too: list again only when the program changed.
if(NOT EXISTS "${RORIDUD_SUITES_LIST}" OR "${RORIDUD_SUITES_PROGRAM}" IS_NEWER_THAN "${RORIDUD_SUITES_LIST}")
  execute_process(
    COMMAND "${RORIDUD_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${RORIDUD_SUITES_WORKDIR}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listed
    TIMEOUT 120)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${RORIDUD_SUITES_PROGRAM} failed (${listed}):\n${listing}${listing_errors}")
  endif()

  # gtest prints "Suite." lines, then one indented line per case; either may carry a "  # parameter" comment.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      continue()
    endif()
    string(STRIP "${line}" case)
    # A disabled case or suite never runs under a plain filter; a test that re-executes itself runs one by name.
    if(case STREQUAL "" OR suite STREQUAL "" OR case MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    # Named with the program's prefix: ctest reads every program's script in one scope, and a suite of the same
    # name in a program read before would otherwise hold this one's cases and drop its run.
    string(MAKE_C_IDENTIFIER "${RORIDUD_SUITES_PREFIX}${suite}" key)
    list(FIND RORIDUD_SUITES_OMITTED "${suite}.${case}" omitted)  # ctest's scripts know no IN_LIST
    if(NOT omitted EQUAL -1)
      string(APPEND omitted_${key} "${suite}.${case}:")
      continue()
    endif()
    if(NOT DEFINED cases_${key})
      list(APPEND suites "${suite}")
      set(cases_${key} "")
    endif()
    list(APPEND cases_${key} "${case}")
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${RORIDUD_SUITES_PREFIX}${suite}" key)
    list(LENGTH cases_${key} count)
    if(count LESS_EQUAL RORIDUD_SUITE_CASES)
      set(runs "${suite}.*")
      if(DEFINED omitted_${key})
        set(runs "${suite}.*-${omitted_${key}}")
      endif()
      set(names "${RORIDUD_SUITES_PREFIX}${suite}")
    else()
      set(runs "")
      set(names "")
      set(filter "")
      set(in_run 0)
      set(part 1)
      foreach(case IN LISTS cases_${key})
        string(APPEND filter "${suite}.${case}:")
        math(EXPR in_run "${in_run} + 1")
        if(in_run EQUAL RORIDUD_SUITE_CASES)
          list(APPEND runs "${filter}")
          list(APPEND names "${RORIDUD_SUITES_PREFIX}${suite}#${part}")
          math(EXPR part "${part} + 1")
          set(filter "")
          set(in_run 0)
        endif()
      endforeach()
      if(NOT filter STREQUAL "")
        list(APPEND runs "${filter}")
        list(APPEND names "${RORIDUD_SUITES_PREFIX}${suite}#${part}")
      endif()
    endif()
    foreach(name filter IN ZIP_LISTS names runs)
      string(APPEND script "add_test([==[${name}]==] [==[${RORIDUD_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${RORIDUD_SUITES_WORKDIR}]==])\n")
      if(NOT RORIDUD_SUITES_ENVIRONMENT STREQUAL "")
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${RORIDUD_SUITES_ENVIRONMENT}]==])\n")
      endif()
      # Started before the rest, the suites named first first: ctest without a record of earlier runs starts
      # tests in their order, and one that needs two free processors waits while single ones keep taking them,
      # so a five-minute road would start last and then run alone at the end of the stage.
      # What each run claims, in quarters of a processor, when ctest is given scripts/test's resource file (without
      # one, PROCESSORS and -j alone count): a test takes a whole processor, a long suite a quarter (it waits in
      # real time; at most the file's "waits" of them at once), and a two-processor suite two processors and the
      # waiting suites' share, which on a two-core machine is all of it: a road beside two five-minute roads and its
      # own two processor hogs on two cores starved the program's main thread for seconds. Counted by -j alone, the
      # long suites held both processors of a two-core machine for their first quarter of an hour while using little
      # of them.
      list(FIND RORIDUD_SUITES_TWO_PROCESSORS "${suite}" two_processors)  # ctest's scripts know no IN_LIST
      list(FIND RORIDUD_SUITES_LONG "${suite}" long)
      if(NOT long EQUAL -1)
        # The longest named first: two of them run at a time, and a five-minute road started after the others
        # ends the stage late by its whole length.
        list(LENGTH RORIDUD_SUITES_LONG named)
        math(EXPR cost "1000 + 10 * (${named} - ${long})")
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost} TIMEOUT ${RORIDUD_LONG_TIMEOUT} \
RESOURCE_GROUPS [==[processors:1,waits:1]==])\n")
      elseif(NOT two_processors EQUAL -1)
        list(LENGTH RORIDUD_SUITES_TWO_PROCESSORS named)
        math(EXPR cost "100 + 10 * (${named} - ${two_processors})")
        string(APPEND script
          "set_tests_properties([==[${name}]==] PROPERTIES PROCESSORS 2 COST ${cost} TIMEOUT ${RORIDUD_TWO_PROCESSORS_TIMEOUT} \
RESOURCE_GROUPS [==[processors:10]==])\n")
      else()
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${RORIDUD_SUITE_TIMEOUT} \
RESOURCE_GROUPS [==[processors:4]==])\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${RORIDUD_SUITES_LIST}" "${script}")
endif()

include("${RORIDUD_SUITES_LIST}")

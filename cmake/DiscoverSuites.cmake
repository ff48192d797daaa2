# Run after a test program links (cmake -P, from ferrovel_add_suites): lists its GoogleTest suites and
# writes one CTest test per suite, which runs the program once with a filter for that suite.
#
# -D EXE=<test program> -D OUT=<ctest file to write> -D TARGET=<its target name>
#   -D LABELS=<labels every suite gets, comma-separated>
#   -D TSAN_SUITES=<suites that also get the label "tsan", comma-separated>
#   -D ENVIRONMENT=<NAME=value entries for every suite, separated by "|", or empty>
#   -D MDNS_SUITES=<suites that use the mDNS daemon, comma-separated: they share one resource lock>
#   -D MDNS_ONLY_SUITES=<those of them that cannot run without it: they also get the label "mdns">
#   -D SERIAL_SUITES=<suites that run with no other test beside them (timing-bound desktop runs): they
#      also get the label "alone">
# A suite named ...Codec, ...Decoder or ...Fuzz also gets the label "sanitize".
# The program exits with 77 when every test it ran skipped (testsupport/TestMain.cpp): SKIP_RETURN_CODE.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXE}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE failed TIMEOUT 60)
if(failed)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${failed}): ${errors}")
endif()

string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "|" ";" environment "${ENVIRONMENT}")
list(FILTER environment EXCLUDE REGEX "^$")
string(REPLACE "," ";" tsanSuites "${TSAN_SUITES}")
string(REPLACE "," ";" mdnsSuites "${MDNS_SUITES}")
string(REPLACE "," ";" serialSuites "${SERIAL_SUITES}")
string(REPLACE "," ";" mdnsOnlySuites "${MDNS_ONLY_SUITES}")
# Only the suite lines matter (not indented, ending in a dot, maybe a "# TypeParam" remark); brackets
# and semicolons in the parameter remarks of test lines must not split the listing.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "[" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "# Generated from ${TARGET}'s --gtest_list_tests by cmake/DiscoverSuites.cmake.\n")
set(count 0)
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+)\\.( .*)?$")
        continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(suiteLabels ${labels})
    if(suite MATCHES "(Codec|Decoder|Fuzz)$")
        list(APPEND suiteLabels sanitize)
    endif()
    if(suite IN_LIST tsanSuites)
        list(APPEND suiteLabels tsan)
    endif()
    if(suite IN_LIST mdnsOnlySuites)
        list(APPEND suiteLabels mdns)
    endif()
    if(suite IN_LIST serialSuites)
        list(APPEND suiteLabels alone)
    endif()
    string(APPEND script "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${suiteLabels}]==] SKIP_RETURN_CODE 77")
    if(environment)
        string(APPEND script " ENVIRONMENT [==[${environment}]==]")
    endif()
    if(suite IN_LIST mdnsSuites)
        string(APPEND script " RESOURCE_LOCK mdns")
    endif()
    if(suite IN_LIST serialSuites)
        string(APPEND script " RUN_SERIAL TRUE")
    endif()
    # The suites that take the daemon's lock run one after another, and the serial ones alone: ctest
    # starts the costliest first, so they start at once and the rest share the other slots beside
    # them, instead of trailing in a row after everything else. (A folder that has run its tests
    # orders them by the times it measured; a fresh one has only these.)
    if(suite IN_LIST mdnsSuites OR suite IN_LIST serialSuites)
        string(APPEND script " COST 100")
    endif()
    string(APPEND script ")\n")
    math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "${EXE} lists no test suite")
endif()

# Rewritten only when it changes, so relinking without a new suite leaves ctest's view alone.
set(old "")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL script)
    file(WRITE "${OUT}" "${script}")
endif()

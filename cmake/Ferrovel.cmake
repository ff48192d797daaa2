# ferrovel_module(<name> [DEPS <targets>...] [EXCLUDE <regex>])
#
# Builds the module folder as one static library from every .cpp below it (its tests/ folder aside),
# and, when tests/ holds any .cpp, one GoogleTest executable <name>Tests registered with CTest.
# Include paths are rooted at the repository, so code writes "FerrovelCore/Codec/BinaryReader.h".
function(ferrovel_module name)
    cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/tests/")
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(ARG_EXCLUDE)
        list(FILTER tests EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    if(tests)
        add_executable(${name}Tests ${tests})
        target_link_libraries(${name}Tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
        # GoogleTest's headers are the largest part of every test file; parse them once per executable.
        target_precompile_headers(${name}Tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
        target_compile_definitions(${name}Tests PRIVATE
            FERROVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            FERROVEL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
        # Suites named ...Codec, ...Decoder or ...Fuzz hold the tests of code that reads outside input;
        # they carry the label "sanitize" so CI also runs them in the sanitizer build.
        set(sanitized "*Codec.*:*Decoder.*:*Fuzz.*")
        gtest_discover_tests(${name}Tests
            TEST_FILTER "${sanitized}"
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS "sanitize;${name}")
        gtest_discover_tests(${name}Tests
            TEST_FILTER "-${sanitized}"
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS "${name}")
    endif()
endfunction()

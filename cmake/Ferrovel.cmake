# Test labels. Every test carries its module's name. Beside it:
# - "sanitize": suites named ...Codec, ...Decoder or ...Fuzz hold the tests of code that reads outside
#   input; CI runs them again in the FERROVEL_SANITIZE build, whose test programs are built from only
#   the test files that define such a suite.
# - "tsan": suites whose threads run against each other (live queues, sockets, the tap and worker
#   threads); CI runs them again in the FERROVEL_TSAN build, which builds only the test executables
#   that hold such suites (target FerrovelTsanTests), from only the files that define a listed suite.
#   A suite opts in by being named on its module's line below (whole suite names, as in
#   TEST(Suite, Case); a module opts in with its first suite).
#   Keep the list to suites that start threads: TSan runs them several times slower.
set(FERROVEL_TSAN_SUITES_FerrovelPlatform
    LiveDispatch ThreadReaper EventSystem SimulatedEventSystemConcurrency Thread LoggerTest LoopbackTls NetworkConnection NetworkListener
    NetworkPathMonitor UdpLoopback UdpListener DnsSdAvahi)
set(FERROVEL_TSAN_SUITES_FerrovelInput InputCapture CGTapEventTap InputInjector)
set(FERROVEL_TSAN_SUITES_FerrovelNet
    LoopbackChannels BulkSenderConcurrent BulkReceiverConcurrent DragBulkRegistryConcurrent
    PeerSessionLoopback PeerSessionMotionSetup PeerSessionReceive
    PeerSessionClipboardLiveLoopback PeerSessionDispatchLoopback PeerSessionLossLoopback
    PeerSessionControlLive PeerSessionDriveThreads PeerSessionBulkLive
    PeerSessionTickLoopback PeerSessionSecondaryWatchdog)

if(FERROVEL_TSAN)
    set(FERROVEL_TSAN_OPTIONS
        "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tsan-suppressions.txt:halt_on_error=1:second_deadlock_stack=1")
endif()
if(NOT TARGET FerrovelTsanTests)
    add_custom_target(FerrovelTsanTests)
endif()

# ferrovel_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [EXCLUDE <regex>])
#
# Builds the module folder as one static library from every .cpp below it (its tests/ folder aside),
# and, when tests/ holds any .cpp, one GoogleTest executable <name>Tests registered with CTest and
# labelled as described above. DEPS are what the module's public headers need; PRIVATE_DEPS only its
# sources (a static library still carries them to the link).
# Include paths are rooted at the repository, so code writes "FerrovelCore/Codec/BinaryReader.h".
function(ferrovel_module name)
    cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/tests/")
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    if(ARG_PRIVATE_DEPS)
        target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
    endif()

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(ARG_EXCLUDE)
        list(FILTER tests EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    if(FERROVEL_SANITIZE)
        # The sanitizer build runs only the "sanitize" label, so its test programs hold only the
        # files that define such a suite: the other test files are most of the compile time.
        set(sanitizeTests "")
        foreach(test IN LISTS tests)
            file(STRINGS "${test}" hits REGEX "TEST(_F|_P)?\\( *[A-Za-z0-9_]*(Codec|Decoder|Fuzz) *,")
            if(hits)
                list(APPEND sanitizeTests "${test}")
            endif()
        endforeach()
        set(tests ${sanitizeTests})
    elseif(FERROVEL_TSAN)
        # Likewise the ThreadSanitizer build runs only the "tsan" label: only the files that define a
        # listed suite. Should a listed suite be found in no file, every file stays.
        set(tsanTests "")
        set(found "")
        foreach(test IN LISTS tests)
            foreach(suite IN LISTS FERROVEL_TSAN_SUITES_${name})
                file(STRINGS "${test}" hits REGEX "TEST(_F|_P)?\\( *${suite} *,")
                if(hits)
                    list(APPEND tsanTests "${test}")
                    list(APPEND found "${suite}")
                endif()
            endforeach()
        endforeach()
        list(REMOVE_DUPLICATES tsanTests)
        set(missing ${FERROVEL_TSAN_SUITES_${name}})
        if(found)
            list(REMOVE_ITEM missing ${found})
        endif()
        if(NOT missing)
            set(tests ${tsanTests})
        endif()
    endif()
    if(tests)
        add_executable(${name}Tests ${tests})
        target_link_libraries(${name}Tests PRIVATE ${name} ${ARG_TEST_DEPS} FerrovelTestSupport GTest::gmock
            GTest::gtest_main)
        # GoogleTest's headers are the largest part of every test file; parse them once per executable.
        target_precompile_headers(${name}Tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
        target_compile_definitions(${name}Tests PRIVATE
            FERROVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            FERROVEL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
        set(sanitized "*Codec.*:*Decoder.*:*Fuzz.*")
        # GoogleTest filters cannot intersect, so the tsan suites are split here by whether their
        # names also make them sanitize suites; four disjoint discoveries then label every test once.
        set(tsanSanitized "")
        set(tsanOnly "")
        foreach(suite IN LISTS FERROVEL_TSAN_SUITES_${name})
            if(suite MATCHES "(Codec|Decoder|Fuzz)$")
                string(APPEND tsanSanitized ":${suite}.*")
            else()
                string(APPEND tsanOnly ":${suite}.*")
            endif()
        endforeach()
        string(REGEX REPLACE "^:" "" tsanSanitized "${tsanSanitized}")
        string(REGEX REPLACE "^:" "" tsanOnly "${tsanOnly}")
        # gtest_discover_tests flattens property values, so LABELS comes last and only its first label
        # counts (the others become stray property names; a property after them would be lost). A test
        # in both groups gets the one label "sanitize,tsan", which ctest -L matches for either name.
        set(environment "")
        if(FERROVEL_TSAN)
            set(environment ENVIRONMENT "${FERROVEL_TSAN_OPTIONS}")
        endif()
        if(tsanSanitized)
            gtest_discover_tests(${name}Tests TEST_FILTER "${tsanSanitized}" DISCOVERY_TIMEOUT 60
                PROPERTIES ${environment} LABELS "sanitize,tsan;${name}")
            set(sanitized "${sanitized}-${tsanSanitized}")
        endif()
        gtest_discover_tests(${name}Tests TEST_FILTER "${sanitized}" DISCOVERY_TIMEOUT 60
            PROPERTIES ${environment} LABELS "sanitize;${name}")
        set(rest "-*Codec.*:*Decoder.*:*Fuzz.*")
        if(tsanOnly)
            gtest_discover_tests(${name}Tests TEST_FILTER "${tsanOnly}" DISCOVERY_TIMEOUT 60
                PROPERTIES ${environment} LABELS "tsan;${name}")
            set(rest "${rest}:${tsanOnly}")
        endif()
        # A module may name one more label for its plain tests (FERROVEL_EXTRA_LABEL_<name>), joined
        # as above so that ctest -L matches either.
        set(label "${name}")
        if(FERROVEL_EXTRA_LABEL_${name})
            set(label "${FERROVEL_EXTRA_LABEL_${name}},${name}")
        endif()
        gtest_discover_tests(${name}Tests TEST_FILTER "${rest}" DISCOVERY_TIMEOUT 60
            PROPERTIES ${environment} LABELS "${label}")
        if(FERROVEL_TSAN_SUITES_${name})
            add_dependencies(FerrovelTsanTests ${name}Tests)
        endif()
    endif()
endfunction()

# Test labels. Each CTest test runs one GoogleTest suite (ferrovel_add_suites below) and carries its
# module's name. Beside it:
# - "sanitize": suites named ...Codec, ...Decoder or ...Fuzz hold the tests of code that reads outside
#   input; CI runs them again in the FERROVEL_SANITIZE build, whose test programs are built from only
#   the test files that define such a suite.
# - "tsan": suites whose threads run against each other (live queues, sockets, the tap and worker
#   threads); CI runs them again in the FERROVEL_TSAN build, which builds only the test executables
#   that hold such suites (target FerrovelTsanTests), from only the files that define a listed suite.
#   Both builds compile of each library only the sources those files reach (ferrovel_pass_reach).
#   A suite opts in by being named on its module's line below (whole suite names, as in
#   TEST(Suite, Case); a module opts in with its first suite).
#   Keep the list to suites that start threads: TSan runs them several times slower.
set(FERROVEL_TSAN_SUITES_FerrovelPlatform
    LiveDispatch DispatchSource ThreadReaper EventSystem TapChain SimulatedEventSystemConcurrency Thread LoggerTest LoopbackTls NetworkConnection NetworkListener
    NetworkPathMonitor UdpLoopback UdpListener DnsSdAvahi)
set(FERROVEL_TSAN_SUITES_FerrovelInput InputCapture CGTapEventTap InputInjector)
set(FERROVEL_TSAN_SUITES_FerrovelApp RemoteControlSinkConcurrency RemoteControlSink RemoteControlSinkTwoMacs
    SettingsSyncCoordinatorConcurrency
    ScrollDisplayClock ScrollSmootherDisplayClock MainActorCoalescerLive MainActorTeardownLive
    FakeLocalCopySynthesizerThreads EdgeCrossingDriverConcurrency
    PairingViewModelLifecycle)
# The system's sleep and lock notices from a thread of their own while the model quits, 200 times.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp PairingViewModelQuitSignals)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp LazyPullConcurrency)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp PeerStatusPipelineConcurrency)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp TwoModelsOverLoopback)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp TwoModelsPairing)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp ClipboardBridgePulls ClipboardBridgeReceived)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp TwoModelsTransfers)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp PointerSharingEndToEnd)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp SelectionTap SelectionMonitor)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DragGestureOwnerConcurrency DragDeadlineSchedulerLive)
# The drag stack installed and torn down while the input tap reads its owner and authority boxes.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DragStackConcurrency)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DropMaterializationCoordinatorConcurrency)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp OfflineWakePreflightConcurrency)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DragInputAuthorityConcurrency)
# Deliveries, releases and the retirement of one crossed drop's staging folder from four threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DragStagedFileStoreConcurrency)
# A staged drop's completion, full read, drag end and failure from four threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DropMaterializationConcurrency)
# One promise receive's installation, cancellation, barrier and timeout from four threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp FilePromiseReceiverConcurrency)
# One representation request's inline answer, bulk end, deadline and cancellation from four threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DragRepresentationProviderRegistryConcurrency)
# A main-thread wait and the work it waits for on a live queue, sharing one box.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp SeamCaptureAwait)
# Twenty mount and unmount requests from two threads against the drive mount service's threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp QuickShareMountServiceConcurrency)
# Captures of several drags on the vault's live queues, their promises written from threads of their own.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelApp DragPayloadVaultCaptureConcurrency)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelPlatform ListenerLimits)
# The local service's accepting thread against its connections' queues and a stop from the test.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelPlatform LocalService)
# The X11 suites each start an Xvfb server beside the event system's reader thread; the behaviour
# table's instantiation is named by its full typed-suite name.
set(FERROVEL_TSAN_SUITES_FerrovelPlatformX11
    X11EventSystemTest X11EventSystem XvfbDisplay EchoMatcher X11/EventSystemBehaviour/0)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelPlatformX11 FreedesktopFileViewer)
# The mount driver's tool runs: a worker thread per run against the caller's wait and stop.
set(FERROVEL_TSAN_SUITES_FerrovelDriveLegacySpike SubprocessRunnerLive LegacyMountDriverRun LegacyMountDriverMount
    LegacyMountDriverUnmount LegacyMountDriverSweep RPCServerLoopback RPCServerScheduling RPCConnectionTimers
    RPCServerPeerCheck LoopbackNFSServerLive
    LoopbackNFSServerNamespace ControlledDriveStoreThreads LegacySpikeServeRun)
# Threads that meet machines at once on one report redactor.
set(FERROVEL_TSAN_SUITES_FerrovelDiagnostics ReportRedactorConcurrency)
# The coordinator on live queues: its actor and work queues against the callers' and the state queue.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDiagnostics DiagnosticsCoordinatorLive)
# Reads that hold the in-memory store's bytes while writers change the file.
set(FERROVEL_TSAN_SUITES_FerrovelDriveMountKit InMemoryDriveStoreHeldReads)
# A shared folder's store: reads, a close of the same handle and lookups of one new item at once.
set(FERROVEL_TSAN_SUITES_FerrovelDrive LocalFolderDriveStoreThreads)
# Requests from many threads against replies, reaping and a cancel on one peer's multiplexer.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDrive DriveMultiplexerThreads)
# Accepted requests on the serving pool against invalidations, refusals and replies from many threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDrive DriveServingLivePool)
# Reads through the coordinated drive store while its topology drops, restores and rebinds a share.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDrive CoordinatedDriveStoreThreads)
# Publishing, withdrawing and reading crossed drops at once while their watermarks advance.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDrive IncomingDropThreads)
# The volume's composite store: root listings, lookups, reads and the root's stamp from many threads.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDrive CompositeDriveStoreThreads)
# Mounts whose settle runs on one thread while the test moves its clock, over a live loopback server.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelDrive DriveMountBridge)
set(FERROVEL_TSAN_SUITES_FerrovelNet
    LoopbackChannels BulkSenderConcurrent BulkReceiverConcurrent DragBulkRegistryConcurrent
    PeerSessionLoopback PeerSessionLiveLoopback PeerSessionMotionSetup PeerSessionReceive PeerSessionSend
    PeerSessionSlowRelay PeerSessionScriptedPeer PeerSessionScriptedPeerLive
    PeerSessionScriptedPeerLiveTeardown PeerSessionClipboardLiveLoopback PeerSessionDispatchLoopback PeerSessionLossLoopback
    PeerSessionControlLive PeerSessionDriveThreads PeerSessionBulkLive PairingLiveLoopback
    PeerSessionTickLoopback PeerSessionSecondaryWatchdog UserDefaultsArrangementStoreThreads InboundAcceptor
    ReachabilityUpkeepDiscovery PeerSessionManagerThreads)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerDialingThreads ManagerAdmissionLive)
# Control requests between live managers: claims and releases from several threads at once.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerControlRequestsLive ManagerControlRequestsThreads)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerTransfersLive)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerPairingConfirmationLive ManagerDriveLive ManagerConsentThreads)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerInputRouting ManagerInputRoutingLoopback ManagerInputRoutingThreads)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet PeerDragHandoffTransportThreads)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet PeerDragHandoffLive TwoProcesses)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet PeerSessionRecoveryLoopback PeerSessionArrangement)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerMeshThreads ManagerMeshLive ManagerMeshIntroductionThreads)
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet CallbackDeferringLockThreads)
# An unpair whose reliable-input end overtakes it: a relay thread holds the control connection back.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerUnpairFarewellLoopback)
# A link whose listener is late to take the reliable-input connection: a relay thread holds it back.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelNet ManagerHeartbeatReadiness)

# The login-window key made by several enrolments at once, the pre-login log written from two threads,
# and the login-window sink called from the agent's every thread at once.
set(FERROVEL_TSAN_SUITES_FerrovelPreLogin PreLoginKeyVaultThreads PreLoginLoggerThreads LoginWindowSinkThreads)
# The console-user watch: logind's signals read on one thread, told on a queue, stopped from another.
list(APPEND FERROVEL_TSAN_SUITES_FerrovelPreLogin PreLoginSeat)

# Suites that advertise and browse through the one mDNS daemon run one at a time: beside each other under
# load they miss their bounds waiting on the daemon.
set(FERROVEL_MDNS_SUITES AvahiDiscovery TwoProcesses RunFixture TwoDesktops DnsSdAvahi DnsSdAvahiPrivateBus)
# These two start an mDNS daemon of their own on a private bus (as root; they skip otherwise), which
# serves the loopback beside the machine's: they take the same lock.
list(APPEND FERROVEL_MDNS_SUITES DiscoveryDaemonAbsent)
list(APPEND FERROVEL_MDNS_SUITES TwoDesktopsInUse TwoDesktopsClipboard TwoDesktopsLosingB TwoDesktopsStoppingB)
list(APPEND FERROVEL_MDNS_SUITES TwoDesktopsSelectToCopy TwoDesktopsDrag TwoDesktopsDragNothingMounted
    TwoDesktopsQuitWhileDriven)
list(APPEND FERROVEL_MDNS_SUITES SharedDrive SharedDriveNames SharedDriveKernel SharedDriveFuseMount
    SharedDriveFuseMountAsAUser)
# A drag carried across two desktops by injected hardware input, with the notch and seam timing of a
# real pointer: beside a full parallel run its pointer falls behind and the drag does not cross.
set(FERROVEL_SERIAL_SUITES TwoDesktopsDrag TwoDesktopsDragNothingMounted)
# Of those, the suites whose every test needs the daemon also carry the label "mdns": scripts/test
# leaves them out (ctest -LE mdns) where no daemon answers and it cannot start one. The others skip
# their daemon tests themselves and run the rest.
set(FERROVEL_MDNS_ONLY_SUITES AvahiDiscovery DnsSdAvahi TwoDesktops TwoDesktopsInUse TwoDesktopsClipboard
    TwoDesktopsLosingB TwoDesktopsStoppingB TwoDesktopsSelectToCopy TwoDesktopsDrag TwoDesktopsDragNothingMounted
    TwoDesktopsQuitWhileDriven
    SharedDrive SharedDriveNames SharedDriveKernel SharedDriveFuseMount SharedDriveFuseMountAsAUser)

if(FERROVEL_TSAN)
    set(FERROVEL_TSAN_OPTIONS
        "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tsan-suppressions.txt:halt_on_error=1:second_deadlock_stack=1")
endif()
if(NOT TARGET FerrovelTsanTests)
    add_custom_target(FerrovelTsanTests)
endif()
# What the sanitizer pass runs (ctest -L sanitize): its test programs alone, not the program and its views.
if(NOT TARGET FerrovelSanitizeTests)
    add_custom_target(FerrovelSanitizeTests)
endif()

# On by default: it saves a third to a half of a clean build's compile time. Turn it off to rebuild one
# edited file alone.
option(FERROVEL_UNITY_BUILD "Compile libraries and test programs as unity batches (see below)" ON)
set(FERROVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
# A job is given 2 GiB (scripts/jobs). The app and X11 app tests' batches of eight reached 2.0-2.2 GiB at
# their peak (measured with /usr/bin/time -v, the default build), the rest stay under 1.9: the app tests
# are batched by six (now at most 1.9), the X11 app tests by four (six still reached 2.0; four, 1.6).
# FERROVEL_UNITY_BATCH_SIZE_<target> sets a target's own size.
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelAppTests 6)
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelAppX11Tests 4)
# Files that compile alone, outside any batch (absolute paths):
# - the app tests' two-Mac drag host: 1.42 GiB and 27 compile seconds alone; the batch of six that took
#   it reached 2.03 GiB (five others without it, 1.12).
# - the shared drive run tests: their rig brings the NFS server's test namespace ferrovel::testing,
#   beside which the unqualified testing::Test of the other run tests is ambiguous.
set(FERROVEL_UNITY_ALONE "${PROJECT_SOURCE_DIR}/FerrovelApp/tests/DragPayloadHostTwoMacsTests.cpp"
    "${PROJECT_SOURCE_DIR}/Ferrovel/tests/Run/SharedDriveTests.cpp")
# Release compiles the test programs at -O3 and RelWithDebInfo adds debug information, which makes a
# batch's compiler larger: FERROVEL_UNITY_BATCH_SIZE_<target>_<build type> sets a target's size in one
# build type (the default build's batches, which the compiler cache holds, stay as they are). Peaks in
# GiB: Release's network tests by eight 2.14, by six 2.02; its app tests by six 2.02, by five 1.98; its
# X11 app tests by four 1.99. With full debug information RelWithDebInfo's test batches stayed past 2
# GiB even halved (network tests by four 2.22, app tests by three 2.06, X11 app tests by two 2.07): its
# test programs carry line tables alone (below), which brings them near Release's figures (network
# tests by five 1.92, app tests by four 2.08, X11 app tests by three 1.64, drive tests by six 1.65).
# Its app library keeps full debug information: by eight 2.17, by six 2.05.
foreach(buildType IN ITEMS Release RelWithDebInfo)
    set(FERROVEL_UNITY_BATCH_SIZE_FerrovelNetTests_${buildType} 4)
    set(FERROVEL_UNITY_BATCH_SIZE_FerrovelAppTests_${buildType} 3)
    set(FERROVEL_UNITY_BATCH_SIZE_FerrovelAppX11Tests_${buildType} 3)
endforeach()
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelDriveTests_RelWithDebInfo 6)
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelApp_RelWithDebInfo 4)
# Debug compiles unoptimised with full debug information, and some test files need 1.4-1.8 GiB alone
# (the app tests' two-Mac drag host, the network tests' drag hand-off): their batches come under 2 GiB
# only when small. Peaks in GiB: its network tests by eight 2.19, by five 2.19, by four 2.16, by two
# 1.69; its app tests by six 2.21, by four 2.20, by two 1.86; its X11 app tests by four 2.19, by three
# 1.99, by two 1.94; its app library by eight 2.04, by six 1.80 (its drive tests by eight 1.89, the
# rest under 1.7).
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelNetTests_Debug 2)
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelAppTests_Debug 2)
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelAppX11Tests_Debug 2)
set(FERROVEL_UNITY_BATCH_SIZE_FerrovelApp_Debug 6)

# Libraries and test programs are compiled in batches of up to FERROVEL_UNITY_BATCH_SIZE files: each
# batch parses the shared headers (the network runtime, TLS, the wire records) once instead of once
# per file.
# scripts/unity-groups picks the batches so that no two files in one declare the same file-scope
# name and no file-scope using-directive reaches a file that lacks it; a file that defines macros
# compiles alone. Test files added later are placed on the next configure; the test Unity.Batches
# fails when an edit made the configured batches unsafe.
# The batch files are written here rather than by CMake's UNITY_BUILD, whose files include the
# sources by absolute path: a clone in another folder would then miss the compiler cache.
# <out> receives what the target compiles: the batch files and the files that compile alone.
function(ferrovel_unity_sources target out)
    set(sources ${ARGN})
    set(batchSize ${FERROVEL_UNITY_BATCH_SIZE})
    if(DEFINED FERROVEL_UNITY_BATCH_SIZE_${target}_${CMAKE_BUILD_TYPE})
        set(batchSize ${FERROVEL_UNITY_BATCH_SIZE_${target}_${CMAKE_BUILD_TYPE}})
    elseif(DEFINED FERROVEL_UNITY_BATCH_SIZE_${target})
        set(batchSize ${FERROVEL_UNITY_BATCH_SIZE_${target}})
    endif()
    if(NOT FERROVEL_UNITY_BUILD OR NOT Python3_Interpreter_FOUND)
        set(${out} ${sources} PARENT_SCOPE)
        return()
    endif()
    # Files that read the source folder (FERROVEL_SOURCE_DIR, an absolute path: ferrovel_source_paths)
    # are batched among themselves, their batches given the definition (groups "d0", "d1", ...): the
    # others' batches stay free of the clone's path, which would keep a clone elsewhere from hitting
    # the compiler cache.
    set(alone "")
    set(batched "")
    set(readers "")
    foreach(source IN LISTS sources)
        if(source IN_LIST FERROVEL_UNITY_ALONE)
            list(APPEND alone "${source}")
            continue()
        endif()
        file(STRINGS "${source}" uses REGEX "FERROVEL_SOURCE_DIR")
        if(uses)
            list(APPEND readers "${source}")
        else()
            list(APPEND batched "${source}")
        endif()
    endforeach()
    set(assignment "")
    foreach(part IN ITEMS batched readers)
        if(NOT ${part})
            continue()
        endif()
        execute_process(
            COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/unity-groups"
                --cache "${PROJECT_BINARY_DIR}/unity-batches/${target}.${part}.cache" ${batchSize} ${${part}}
            OUTPUT_VARIABLE setAssignment RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "scripts/unity-groups failed for ${target}")
        endif()
        if(part STREQUAL "readers")
            string(REGEX REPLACE "(^|\n)([0-9]+) " "\\1d\\2 " setAssignment "${setAssignment}")
        endif()
        string(APPEND assignment "${setAssignment}")
    endforeach()
    set(record "${PROJECT_BINARY_DIR}/unity-batches/${target}.txt")
    file(WRITE "${record}" "${batchSize}\n${assignment}")
    string(REGEX REPLACE "\n$" "" assignment "${assignment}")
    string(REPLACE "\n" ";" assignment "${assignment}")
    set(groups "")
    foreach(line IN LISTS assignment)
        string(REGEX MATCH "^([^ ]+) (.*)$" matched "${line}")
        set(group "${CMAKE_MATCH_1}")
        set(source "${CMAKE_MATCH_2}")
        if(group STREQUAL "-")
            list(APPEND alone "${source}")
        else()
            file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
            if(NOT DEFINED batch_${group})
                set(batch_${group} "// Generated by cmake/Ferrovel.cmake: one unity batch of ${target}.\n")
                list(APPEND groups ${group})
            endif()
            string(APPEND batch_${group} "#include \"${relative}\"\n")
        endif()
    endforeach()
    set(compiled ${alone})
    foreach(group IN LISTS groups)
        set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${group}.cpp")
        # Rewritten only when it changes, so a configure alone rebuilds nothing.
        set(old "")
        if(EXISTS "${file}")
            file(READ "${file}" old)
        endif()
        if(NOT old STREQUAL batch_${group})
            file(WRITE "${file}" "${batch_${group}}")
        endif()
        list(APPEND compiled "${file}")
    endforeach()
    # GCC takes an included .cpp for a header and warns about every fixture in an anonymous
    # namespace that a test derives from; in a unity batch that is as intended.
    if(groups AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(TRANSFORM groups PREPEND "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_" OUTPUT_VARIABLE batchFiles)
        list(TRANSFORM batchFiles APPEND ".cpp")
        set_source_files_properties(${batchFiles} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    foreach(group IN LISTS groups)
        if(group MATCHES "^d")
            set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${group}.cpp" APPEND PROPERTY
                COMPILE_DEFINITIONS FERROVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
        endif()
    endforeach()
    set(${out} ${compiled} PARENT_SCOPE)
    set_property(GLOBAL APPEND PROPERTY FERROVEL_UNITY_RECORDS "${record}")
endfunction()

# ferrovel_unity_qml(<target>): call after qt_add_qml_module(<target> ...). qmlcachegen writes one C++
# file per QML file, and each of them parses Qt's QML headers again: a cold build spent four times as
# long on them as in batches. They compile in batches of FERROVEL_UNITY_BATCH_SIZE instead; every
# generated file keeps its code in a namespace named after its QML file, so any batch is safe. The
# batch files include them by a path relative to the batch, so a clone elsewhere still hits the cache.
function(ferrovel_unity_qml target)
    if(NOT FERROVEL_UNITY_BUILD)
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(generated "")
    foreach(source IN LISTS sources)
        if(source MATCHES "/\\.rcc/qmlcache/${target}_.+_(qml|js|mjs)\\.cpp$")
            list(APPEND generated "${source}")
        endif()
    endforeach()
    list(LENGTH generated count)
    if(count LESS 2)
        return()
    endif()
    list(SORT generated)
    # Still the target's sources, so their qmlcachegen runs come before the batches compile; not
    # compiled themselves.
    set_source_files_properties(${generated} PROPERTIES HEADER_FILE_ONLY ON)
    set(batchFolder "${CMAKE_CURRENT_BINARY_DIR}/unity")
    set(index 0)
    set(inBatch 0)
    set(batches "")
    set(text "")
    foreach(source IN LISTS generated)
        file(RELATIVE_PATH relative "${batchFolder}" "${source}")
        string(APPEND text "#include \"${relative}\"\n")
        math(EXPR inBatch "${inBatch} + 1")
        if(inBatch EQUAL FERROVEL_UNITY_BATCH_SIZE)
            list(APPEND batches "${text}")
            set(text "")
            set(inBatch 0)
        endif()
    endforeach()
    if(NOT text STREQUAL "")
        list(APPEND batches "${text}")
    endif()
    set(files "")
    foreach(text IN LISTS batches)
        set(file "${batchFolder}/${target}_qml_${index}.cpp")
        set(content "// Generated by cmake/Ferrovel.cmake: one batch of ${target}'s compiled QML.\n${text}")
        set(old "")
        if(EXISTS "${file}")
            file(READ "${file}" old)
        endif()
        if(NOT old STREQUAL content)
            file(WRITE "${file}" "${content}")
        endif()
        list(APPEND files "${file}")
        math(EXPR index "${index} + 1")
    endforeach()
    target_sources(${target} PRIVATE ${files})
endfunction()

# ferrovel_add_suites(<test target> LABELS <labels>... [TSAN_SUITES <suites>...])
#
# Registers one CTest test per GoogleTest suite of the program, found by listing its tests after each
# link (cmake/DiscoverSuites.cmake), labelled as described at the top. A test per suite rather than per
# test case: starting the program is most of a small test's time, and a sanitized program takes a
# quarter of a second to start and to look for leaks at exit.
set(FERROVEL_DISCOVER_SUITES "${CMAKE_CURRENT_LIST_DIR}/DiscoverSuites.cmake")
function(ferrovel_add_suites target)
    cmake_parse_arguments(ARG "" "" "LABELS;TSAN_SUITES" ${ARGN})
    set(ctestFile "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set(includeFile "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    list(JOIN ARG_LABELS "," labels)
    list(JOIN ARG_TSAN_SUITES "," tsanSuites)
    list(JOIN FERROVEL_MDNS_SUITES "," mdnsSuites)
    list(JOIN FERROVEL_MDNS_ONLY_SUITES "," mdnsOnlySuites)
    list(JOIN FERROVEL_SERIAL_SUITES "," serialSuites)
    # Paths a test finds at run time rather than from its compile line (which would then differ
    # between clones and miss the compiler cache). Entries are separated by "|".
    set(environment "")
    if(TARGET ferrovel-standin-logind)
        set(environment "FERROVEL_STANDIN_LOGIND=$<TARGET_FILE:ferrovel-standin-logind>")
    endif()
    if(FERROVEL_TSAN)
        string(APPEND environment "|${FERROVEL_TSAN_OPTIONS}")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" "-DEXE=$<TARGET_FILE:${target}>" "-DOUT=${ctestFile}" "-DTARGET=${target}"
            "-DLABELS=${labels}" "-DTSAN_SUITES=${tsanSuites}" "-DENVIRONMENT=${environment}"
            "-DMDNS_SUITES=${mdnsSuites}" "-DMDNS_ONLY_SUITES=${mdnsOnlySuites}" "-DSERIAL_SUITES=${serialSuites}"
            -P "${FERROVEL_DISCOVER_SUITES}"
        BYPRODUCTS "${ctestFile}" VERBATIM)
    file(WRITE "${includeFile}"
        "if(EXISTS [==[${ctestFile}]==])\n    include([==[${ctestFile}]==])\nelse()\n"
        "    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${includeFile}")
endfunction()

# Test programs compile at -Og in the default build: their code is assertions and set-up, which -O2
# makes a third slower to compile and no faster to run, and -O1 still a quarter slower than -Og (a
# core test batch: 17.2 s against 13.3 s). The libraries they test keep -O1. The sanitizer build
# leaves everything unoptimised (CMakeLists.txt).
if(FERROVEL_SANITIZE)
    set(FERROVEL_TEST_COMPILE_OPTIONS "")
else()
    set(FERROVEL_TEST_COMPILE_OPTIONS $<$<CONFIG:Checked>:-Og>)
    # GCC 12 at -O2 and -O3 warns about libstdc++'s own code inlined into test code (a moved short
    # string's copy, a moved variant's index): false alarms, silenced in the test programs of the
    # optimised build types alone (the default build's app tests, below, likewise).
    set(optimisedGcc $<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>)
    list(APPEND FERROVEL_TEST_COMPILE_OPTIONS $<${optimisedGcc}:-Wno-maybe-uninitialized>
        $<${optimisedGcc}:-Wno-array-bounds>)
    # RelWithDebInfo's full debug information made a test batch's compiler a quarter larger again, past a
    # job's 2 GiB even in batches of two or three: its test programs keep line tables alone (a failing
    # test's backtrace and a profile still name their lines), its libraries and programs the full -g.
    list(APPEND FERROVEL_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
# The app's test programs compile in the default build optimised and without assertions, as a release
# build compiles them: GCC 12 has stopped there with an internal error on an app test (in its
# gimplifier, inlining a call into a table element), which the -Og with assertions of the other test
# programs never meets, and a packager's build would. The fault needs the inliner -O1 and above run, so
# they compile at -O1: with the old test put back it stops there as at -O2 and -O3. At -O1 the app tests
# compile about as fast as at -Og (all their batches: 682 compile seconds against 655; at -O2, 931) and
# their largest batch within a job's 2 GiB (1.92 GiB; at -O2, 2.03). The passes keep their own levels.
# FERROVEL_RELEASE_TEST_COMPILE_OPTIONS goes after FERROVEL_TEST_COMPILE_OPTIONS.
set(FERROVEL_RELEASE_TEST_COMPILE_OPTIONS "")
if(NOT FERROVEL_SANITIZE AND NOT FERROVEL_TSAN)
    # GCC 12 optimising warns about libstdc++'s own string and variant code inlined into test tables.
    set(FERROVEL_RELEASE_TEST_COMPILE_OPTIONS $<$<CONFIG:Checked>:-O1> $<$<CONFIG:Checked>:-DNDEBUG>
        $<$<CONFIG:Checked>:-Wno-maybe-uninitialized> $<$<CONFIG:Checked>:-Wno-array-bounds>)
endif()

# Precompiled headers, each built once per build folder: every library and benchmark reuses one of the
# standard headers (and the JSON library's) that most files include, every test program another that
# adds GoogleTest's. A library whose own compile definitions reach into those headers (FerrovelPlatform
# takes _REENTRANT from avahi's flags) builds its own copy (OWN_PCH below).
set(FERROVEL_STANDARD_HEADERS
    <algorithm> <array> <atomic> <bit> <cctype> <cerrno> <chrono> <cmath> <compare> <condition_variable>
    <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <ctime> <deque> <exception> <filesystem> <functional>
    <limits> <map> <memory> <mutex> <optional> <set> <span> <stdexcept> <string> <string_view>
    <system_error> <thread> <type_traits> <unordered_map> <unordered_set> <utility> <variant> <vector>
    <nlohmann/json.hpp>)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/precompiled-headers.cpp"
    CONTENT "// Compiled only so that its target builds the precompiled headers others reuse.\n")
add_library(FerrovelLibraryPch OBJECT "${PROJECT_BINARY_DIR}/precompiled-headers.cpp")
target_precompile_headers(FerrovelLibraryPch PRIVATE ${FERROVEL_STANDARD_HEADERS})
add_library(FerrovelTestPch OBJECT "${PROJECT_BINARY_DIR}/precompiled-headers.cpp")
target_link_libraries(FerrovelTestPch PRIVATE GTest::gmock)
target_compile_options(FerrovelTestPch PRIVATE ${FERROVEL_TEST_COMPILE_OPTIONS})
target_precompile_headers(FerrovelTestPch PRIVATE ${FERROVEL_STANDARD_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The folders a test reads its data from, defined only for the files that use them: an absolute path
# on every compile line would make each clone miss the compiler cache.
function(ferrovel_source_paths)
    foreach(source IN LISTS ARGN)
        file(STRINGS "${source}" uses REGEX "FERROVEL_SOURCE_DIR")
        if(uses)
            set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
                FERROVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
        endif()
    endforeach()
endfunction()

# ferrovel_pass_tests(<out> <missing> <suites> <files>...)
#
# The sanitizer build runs only the "sanitize" label, so its test programs hold only the files that
# define such a suite: the other test files are most of the compile time. Likewise the ThreadSanitizer
# build runs only the "tsan" label: only the files that define one of <suites> (a list). A typed
# suite's instantiation (Prefix/Suite/0) is found where it is instantiated. <out> gets those files,
# <missing> the suites found in none of them (the caller then keeps every file).
function(ferrovel_pass_tests out missingOut suites)
    set(kept "")
    set(found "")
    foreach(test IN LISTS ARGN)
        if(FERROVEL_SANITIZE)
            file(STRINGS "${test}" hits REGEX "TEST(_F|_P)?\\( *[A-Za-z0-9_]*(Codec|Decoder|Fuzz) *,")
            if(hits)
                list(APPEND kept "${test}")
            endif()
            continue()
        endif()
        # Each file is read once, for the lines that can name a suite; each suite is looked for in those.
        file(STRINGS "${test}" lines REGEX "TEST(_F|_P)?\\(|INSTANTIATE_TYPED_TEST_SUITE_P\\(")
        if(NOT lines)
            continue()
        endif()
        string(JOIN "\n" lines ${lines})
        foreach(suite IN LISTS suites)
            if(suite MATCHES "^([A-Za-z0-9_]+)/([A-Za-z0-9_]+)/[0-9]+$")
                set(pattern "INSTANTIATE_TYPED_TEST_SUITE_P\\( *${CMAKE_MATCH_1} *, *${CMAKE_MATCH_2} *,")
            else()
                set(pattern "TEST(_F|_P)?\\( *${suite} *,")
            endif()
            if(lines MATCHES "${pattern}")
                list(APPEND kept "${test}")
                list(APPEND found "${suite}")
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES kept)
    set(missing ${suites})
    if(found)
        list(REMOVE_ITEM missing ${found})
    endif()
    set(${out} ${kept} PARENT_SCOPE)
    set(${missingOut} ${missing} PARENT_SCOPE)
endfunction()

# The programs the labelled suites start beside their test programs, built in the sanitizer and
# ThreadSanitizer passes from the same pruned libraries (see ferrovel_pass_reach). A program missing
# here fails to link in its pass.
set(FERROVEL_SANITIZE_PROGRAMS FerrovelDriveLegacySpike/main.cpp testsupport/programs/StandInLogind.cpp)
set(FERROVEL_TSAN_PROGRAMS ${FERROVEL_SANITIZE_PROGRAMS} FerrovelNet/tests/TestPeerMain.cpp)

# ferrovel_pass_reach(<module folders>...)
#
# The sanitizer and ThreadSanitizer passes build only the test programs of their label, and of each
# library only the sources those programs can reach (scripts/reachable-sources: the includes of the
# kept test files, the test support and the pass's programs (above), and the sources that define each
# header reached): the rest (the application's views and settings, most of the diagnostics and the
# drive) would be compiled for nothing. Sets FERROVEL_PASS_REACHED, which ferrovel_module and
# ferrovel_pass_filter read. Should a listed tsan suite be found in no test file, nothing is pruned;
# a test file kept by a module but not started from here stops the configure.
function(ferrovel_pass_reach)
    if(NOT FERROVEL_SANITIZE AND NOT FERROVEL_TSAN)
        return()
    endif()
    if(NOT Python3_Interpreter_FOUND)
        return()
    endif()
    set(tests "")
    foreach(folder IN LISTS ARGN)
        file(GLOB_RECURSE moduleTests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
        list(FILTER moduleTests INCLUDE REGEX "/tests/")
        list(APPEND tests ${moduleTests})
    endforeach()
    set(suites "")
    get_cmake_property(variables VARIABLES)
    list(FILTER variables INCLUDE REGEX "^FERROVEL_TSAN_SUITES_")
    foreach(variable IN LISTS variables)
        list(APPEND suites ${${variable}})
    endforeach()
    ferrovel_pass_tests(roots missing "${suites}" ${tests})
    if(FERROVEL_TSAN AND missing)
        message(STATUS "ThreadSanitizer suites found in no test file (${missing}): libraries built whole")
        return()
    endif()
    file(GLOB_RECURSE support CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/testsupport/*.cpp")
    list(FILTER support EXCLUDE REGEX "/tests/")
    if(FERROVEL_SANITIZE)
        set(programs ${FERROVEL_SANITIZE_PROGRAMS})
    else()
        set(programs ${FERROVEL_TSAN_PROGRAMS})
    endif()
    list(TRANSFORM programs PREPEND "${PROJECT_SOURCE_DIR}/")
    list(JOIN ARGN "," libraryFolders)
    execute_process(
        COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/reachable-sources" "${PROJECT_SOURCE_DIR}"
            "${libraryFolders}" ${roots} ${support} ${programs}
        OUTPUT_VARIABLE reached RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "scripts/reachable-sources failed")
    endif()
    string(REPLACE "\n" ";" reached "${reached}")
    list(FILTER reached EXCLUDE REGEX "^$")
    set(FERROVEL_PASS_REACHED ${reached} PARENT_SCOPE)
endfunction()

# ferrovel_pass_filter(<list variable>): in a pruned pass, keeps of the list only what the labelled
# suites reach (a library's headers that moc reads, for example).
function(ferrovel_pass_filter variable)
    if(NOT DEFINED FERROVEL_PASS_REACHED)
        return()
    endif()
    set(kept "")
    foreach(file IN LISTS ${variable})
        if(file IN_LIST FERROVEL_PASS_REACHED)
            list(APPEND kept "${file}")
        endif()
    endforeach()
    set(${variable} ${kept} PARENT_SCOPE)
endfunction()

# Keeps of the headers named (relative to the current source folder) those whose source beside them
# the pass compiles; outside a pass, all of them.
function(ferrovel_pass_filter_headers variable)
    if(NOT DEFINED FERROVEL_PASS_REACHED)
        return()
    endif()
    set(kept "")
    foreach(header IN LISTS ${variable})
        string(REGEX REPLACE "\\.h$" ".cpp" source "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
        if(source IN_LIST FERROVEL_PASS_REACHED)
            list(APPEND kept "${header}")
        endif()
    endforeach()
    set(${variable} ${kept} PARENT_SCOPE)
endfunction()

# A library of which a pass reaches nothing still links: of this one empty file.
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/empty-library.cpp"
    CONTENT "// Compiled for a library of which this build needs nothing (ferrovel_pass_reach).\n")

# ferrovel_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [EXCLUDE <regex>] [OWN_PCH] [OWN_TEST_PCH])
#
# Builds the module folder as one static library from every .cpp below it (its tests/ folder aside),
# and, when tests/ holds any .cpp, one GoogleTest executable <name>Tests registered with CTest and
# labelled as described above. OWN_PCH and OWN_TEST_PCH: the library or its tests build their own
# precompiled headers (for compile flags that differ from the shared ones). DEPS are what the module's
# public headers need; PRIVATE_DEPS only its sources (a static library still carries them to the link).
# Include paths are rooted at the repository, so code writes "FerrovelCore/Codec/BinaryReader.h".
function(ferrovel_module name)
    cmake_parse_arguments(ARG "OWN_PCH;OWN_TEST_PCH" "EXCLUDE" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/tests/")
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    # A module folder may exist before its first source file does; it joins the build with that file.
    if(NOT sources)
        message(STATUS "${name}: no sources yet, not built")
        return()
    endif()
    ferrovel_pass_filter(sources)
    if(NOT sources)
        set(sources "${PROJECT_BINARY_DIR}/empty-library.cpp")
    endif()
    ferrovel_unity_sources(${name} libraryCompiled ${sources})
    add_library(${name} STATIC ${libraryCompiled})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    if(ARG_PRIVATE_DEPS)
        target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
    endif()
    if(ARG_OWN_PCH)
        target_precompile_headers(${name} PRIVATE ${FERROVEL_STANDARD_HEADERS})
    else()
        target_precompile_headers(${name} REUSE_FROM FerrovelLibraryPch)
    endif()

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(ARG_EXCLUDE)
        list(FILTER tests EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    if(FERROVEL_SANITIZE OR FERROVEL_TSAN)
        ferrovel_pass_tests(passTests missing "${FERROVEL_TSAN_SUITES_${name}}" ${tests})
        if(FERROVEL_SANITIZE OR NOT missing)
            # With the kept files, the bodies of the test headers they reach (Foo.cpp beside tests/Foo.h).
            set(support "")
            if(DEFINED FERROVEL_PASS_REACHED)
                foreach(test IN LISTS tests)
                    string(REGEX REPLACE "\\.cpp$" ".h" header "${test}")
                    if(EXISTS "${header}" AND test IN_LIST FERROVEL_PASS_REACHED AND NOT test IN_LIST passTests)
                        list(APPEND support "${test}")
                    endif()
                endforeach()
            endif()
            set(tests ${passTests} ${support})
        endif()
        if(DEFINED FERROVEL_PASS_REACHED)
            foreach(test IN LISTS tests)
                if(NOT test IN_LIST FERROVEL_PASS_REACHED)
                    message(FATAL_ERROR "${test} is built in this pass but was not among the files "
                        "ferrovel_pass_reach started from: its libraries would miss what it calls")
                endif()
            endforeach()
        endif()
    endif()
    if(tests)
        ferrovel_unity_sources(${name}Tests compiled ${tests})
        add_executable(${name}Tests ${compiled})
        target_link_libraries(${name}Tests PRIVATE ${name} ${ARG_TEST_DEPS} FerrovelTestSupport FerrovelTestMain)
        # GoogleTest's headers are the largest part of every test file; parse them once per build
        # (once more for a module that builds its own).
        if(ARG_OWN_TEST_PCH)
            target_precompile_headers(${name}Tests PRIVATE ${FERROVEL_STANDARD_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
        else()
            target_precompile_headers(${name}Tests REUSE_FROM FerrovelTestPch)
        endif()
        target_compile_options(${name}Tests PRIVATE ${FERROVEL_TEST_COMPILE_OPTIONS})
        ferrovel_source_paths(${tests})
        set(labels ${name})
        if(FERROVEL_EXTRA_LABEL_${name})
            list(APPEND labels ${FERROVEL_EXTRA_LABEL_${name}})
        endif()
        ferrovel_add_suites(${name}Tests LABELS ${labels} TSAN_SUITES ${FERROVEL_TSAN_SUITES_${name}})
        if(FERROVEL_TSAN_SUITES_${name})
            add_dependencies(FerrovelTsanTests ${name}Tests)
        endif()
        if(FERROVEL_SANITIZE)
            add_dependencies(FerrovelSanitizeTests ${name}Tests)
        endif()
    endif()
endfunction()

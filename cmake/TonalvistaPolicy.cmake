# One warning policy and one floating-point policy for every target.

# Floating point: many routines pin single against double precision and
# truncation, and denormal constants (2^-136 in the RGBE table) must survive.
# So: no fused multiply-add contraction, no fast-math (which would also link
# the flush-to-zero start-up code), no -march=native.
add_compile_options(-ffp-contract=off -fno-fast-math)

set(TV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wnon-virtual-dtor
    -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wnull-dereference)
if(TV_WERROR)
    list(APPEND TV_WARNINGS -Werror)
endif()

# float-cast-overflow is named on its own: gcc leaves it out of "undefined",
# and a float or double out of an integer's range (or not a number) that
# reaches a conversion is exactly what a damaged setting produces.
if(TV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# The ThreadSanitizer build (scripts/tsan): a folder of its own, since it
# cannot be combined with AddressSanitizer.
if(TV_SANITIZE_THREAD)
    if(TV_SANITIZE OR TV_BUILD_FUZZ)
        message(FATAL_ERROR "TV_SANITIZE_THREAD needs a build folder of its own, without TV_SANITIZE or TV_BUILD_FUZZ.")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# The fuzz build: every engine source carries libFuzzer's coverage
# instrumentation and the address and undefined-behaviour checks, so the
# targets in fuzz/ fuzz the very code the program runs. An undefined-behaviour
# report aborts, which libFuzzer records as a crash.
if(TV_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TV_BUILD_FUZZ needs clang: configure a folder of its own with CC=clang CXX=clang++.")
    endif()
    if(TV_SANITIZE)
        message(FATAL_ERROR "TV_BUILD_FUZZ already sanitizes; leave TV_SANITIZE off.")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined,float-cast-overflow
        -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/fuzz/coverage_ignore.txt)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# moc and uic of a Qt library run as soon as its own sources are there, not
# after everything it links is built: by default they waited for the whole
# engine, so every window's file was compiled after it, three libraries in a
# row (the first build's longest chain of steps: 109 processor-seconds, now
# 51, lmmin.cpp's compilation and the final link). They read only the
# library's own sources; its objects still wait for the generated headers
# of the libraries they use. (rcc: see src/app/common.)
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

set(TV_ENGINE_TARGETS "" CACHE INTERNAL "")
set(TV_QT_FREE_APP_TARGETS "" CACHE INTERNAL "")

# tv_engine_library(NAME DEPENDS... [FOLDER folder] [EXCLUDE regex]): a
# static engine library made of every source file in the calling folder (or
# in FOLDER, relative to it) and its subfolders, but those whose path
# matches EXCLUDE (the rooms of an area linked on their own). Engine
# libraries never link Qt.
function(tv_engine_library name)
    cmake_parse_arguments(L "" "FOLDER;EXCLUDE" "" ${ARGN})
    set(folder "${CMAKE_CURRENT_SOURCE_DIR}")
    if(L_FOLDER)
        set(folder "${CMAKE_CURRENT_SOURCE_DIR}/${L_FOLDER}")
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.c" "${folder}/*.h")
    if(L_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
    endif()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${TV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${L_UNPARSED_ARGUMENTS})
    set(TV_ENGINE_TARGETS ${TV_ENGINE_TARGETS} ${name} CACHE INTERNAL "")
endfunction()

# Per-test timeouts, so that a hang fails its test instead of stalling the
# run. Measured with `ctest -j3 --timeout 0` on the shared machine under load:
# every test but the few below ends within 9 s (most well under 1 s). The
# sanitizer build (Debug, AddressSanitizer) runs about 7 times slower and the
# machine may be loaded twice over, so an ordinary test gets 300 s. The known
# slow ones (real raw files and photos through LibRaw and exiftool, the
# full-size merge: 10-33 s each in the same run) get 1200 s; they are named
# by GoogleTest patterns, as TV_THREAD_TESTS below.
set(TV_TEST_TIMEOUT 300)
set(TV_SLOW_TEST_TIMEOUT 1200)
set(TV_SLOW_TESTS
    "SavingRealPhotos.*:*ZQLibRawPipeline.*:*RawFileStream.*:MergeToHDR.*:*IdentificationOnce.*:*DevelopRealFiles.*")

# tv_test(NAME LABEL SOURCES... [LIBS libs...]): one GoogleTest program
# registered test by test with ctest.
function(tv_test name label)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_compile_options(${name} PRIVATE ${TV_WARNINGS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} tv_testkit GTest::gtest GTest::gtest_main)
    # Every test may read a RAW file, which the RAW reader program does.
    add_dependencies(${name} tonalvista-raw-reader)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${TV_SLOW_TESTS}"
        PROPERTIES LABELS "${label}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${TV_TEST_TIMEOUT})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "${TV_SLOW_TESTS}"
        PROPERTIES LABELS "${label}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${TV_SLOW_TEST_TIMEOUT})
endfunction()

# The tests of the threads: a worker's jobs, the workflow run on it, a
# thread posting to the main thread. A Qt test whose suite or name matches
# one of these GoogleTest patterns carries the label `app-threads` (so both
# `ctest -L app` and `ctest -L threads` select it; one label, since a list
# does not survive the discovery's properties); the ThreadSanitizer build
# runs exactly those.
set(TV_THREAD_TESTS "*Worker*:*Workflow*:*Thread*:ProcessFixture.*")

# tv_discover_qt_tests(TARGET): registers a Qt test program's tests with
# ctest, offscreen, labelled `app` (or `app-threads`, see above). The thread
# tests run whole sets through the workflow and wait with deadlines of their
# own (up to 60 s), so they get the slow tests' timeout.
function(tv_discover_qt_tests target)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${TV_THREAD_TESTS}"
        PROPERTIES LABELS app ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${TV_TEST_TIMEOUT})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "${TV_THREAD_TESTS}"
        PROPERTIES LABELS app-threads ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${TV_SLOW_TEST_TIMEOUT})
endfunction()

function(_tv_collect_links target out)
    set(seen ${${out}})
    if(NOT TARGET ${target})
        list(APPEND seen ${target})
        set(${out} ${seen} PARENT_SCOPE)
        return()
    endif()
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
        set(target ${aliased})
    endif()
    list(FIND seen ${target} already)
    if(NOT already EQUAL -1)
        return()
    endif()
    list(APPEND seen ${target})
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${target} LINK_LIBRARIES)
        if(direct)
            list(APPEND links ${direct})
        endif()
    endif()
    foreach(l IN LISTS links)
        if(l AND NOT l MATCHES "NOTFOUND")
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
            _tv_collect_links(${l} seen)
        endif()
    endforeach()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when one of the targets reaches Qt through
# anything it links; `what` names them in the message.
function(_tv_assert_no_qt what)
    foreach(t IN LISTS ARGN)
        set(all "")
        _tv_collect_links(${t} all)
        foreach(l IN LISTS all)
            if(l MATCHES "(^|::|/|lib)Qt[0-9]*")
                message(FATAL_ERROR "${what} '${t}' links '${l}': it must not depend on Qt.")
            endif()
        endforeach()
    endforeach()
endfunction()

function(tv_assert_engine_has_no_qt)
    _tv_assert_no_qt("Engine library" ${TV_ENGINE_TARGETS})
endfunction()

# tv_qt_free_library(NAME): marks an application library as plain C++ (no
# Qt anywhere in what it links).
function(tv_qt_free_library name)
    set(TV_QT_FREE_APP_TARGETS ${TV_QT_FREE_APP_TARGETS} ${name} CACHE INTERNAL "")
endfunction()

# Every target defined under src/app and src/screens, the program included.
function(_tv_app_targets out)
    set(found "")
    set(dirs "${PROJECT_SOURCE_DIR}/src/app" "${PROJECT_SOURCE_DIR}/src/screens")
    while(dirs)
        list(POP_FRONT dirs dir)
        get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND found ${targets})
        get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# The application's boundaries: its plain C++ libraries link no Qt, and no
# application target names libjpeg, libtiff or LibRaw among its own link
# libraries (they reach the application only through imageio, which decodes
# every photo).
function(tv_assert_app_boundaries)
    _tv_assert_no_qt("Plain C++ application library" ${TV_QT_FREE_APP_TARGETS})
    _tv_app_targets(app_targets)
    foreach(t IN LISTS app_targets)
        set(direct "")
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(links ${t} ${property})
            if(links)
                list(APPEND direct ${links})
            endif()
        endforeach()
        foreach(l IN LISTS direct)
            if(l MATCHES "JPEG|TIFF|[Ll][Ii][Bb][Rr][Aa][Ww]|jpeg|tiff")
                message(FATAL_ERROR "Application target '${t}' links '${l}': photos are decoded by imageio only.")
            endif()
        endforeach()
    endforeach()
endfunction()

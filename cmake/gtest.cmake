# quellaro_add_gtest(<target> SOURCES <file>... [LIBRARIES <library>...]
#                    [PREFIX <prefix>] [TIMEOUT <seconds>] [LABEL <label>]
#                    [WORKING_DIRECTORY <folder>] [PROPERTIES <name> <value>...]
#                    [SIZE_TESTS <Suite.Test>...] [ASAN_ONLY <Suite.*>...]
#                    [ONE_RUN_UNDER_EMULATOR])
#
# One GoogleTest program: built from SOURCES, linked with LIBRARIES and
# gtest_main, and each of its tests registered with CTest as
# <prefix><Suite>.<Test>. Under an emulator every start is slow, so with
# ONE_RUN_UNDER_EMULATOR the cross build runs the program once instead, as
# the test <prefix><target>.
#
# SIZE_TESTS names tests that push gigabytes through (memory and size, not
# threads): they take the label `size` instead of LABEL, so the sanitizer
# builds, which run LABEL's tests, leave them to the default build rather
# than spend many minutes on them there.
#
# LABEL says which sanitizer builds run the tests (tests/CMakeLists.txt says
# why): `sanitize` both, `asan` the ASan+UBSan build alone. With LABEL
# sanitize, ASAN_ONLY names the tests of the program (GoogleTest filters)
# that run no thread of their own, which get `asan` instead. The program is
# built by each sanitizer build that runs one of its tests.
function(quellaro_add_gtest target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_RUN_UNDER_EMULATOR"
                          "PREFIX;TIMEOUT;LABEL;WORKING_DIRECTORY"
                          "SOURCES;LIBRARIES;PROPERTIES;SIZE_TESTS;ASAN_ONLY")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 120)
    endif()
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
    set(properties TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
    if(arg_LABEL)
        list(APPEND properties LABELS ${arg_LABEL})
        quellaro_sanitizer_builds(${target} ${arg_LABEL})
    endif()
    if(arg_ONE_RUN_UNDER_EMULATOR AND CMAKE_CROSSCOMPILING)
        add_test(NAME ${arg_PREFIX}${target} COMMAND ${target})
        set_tests_properties(${arg_PREFIX}${target} PROPERTIES ${properties})
        return()
    endif()
    set(where)
    if(arg_WORKING_DIRECTORY)
        set(where WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
    endif()
    if(NOT arg_SIZE_TESTS AND NOT arg_ASAN_ONLY)
        gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                             PROPERTIES ${properties})
        return()
    endif()
    # One discovery of the program per label, split by filters. A size or
    # ASan-only test renamed without its list falls back under LABEL, never
    # out of a run.
    list(JOIN arg_SIZE_TESTS ":" size_filter)
    list(JOIN arg_ASAN_ONLY ":" asan_filter)
    set(others ${arg_SIZE_TESTS} ${arg_ASAN_ONLY})
    list(JOIN others ":" plain_filter)
    if(arg_ASAN_ONLY)
        set(asan_tests "${asan_filter}")
        if(arg_SIZE_TESTS)
            string(APPEND asan_tests "-${size_filter}")
        endif()
        gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                             TEST_FILTER "${asan_tests}"
                             PROPERTIES TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES} LABELS asan)
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                         TEST_FILTER "-${plain_filter}" PROPERTIES ${properties})
    if(arg_SIZE_TESTS)
        gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                             TEST_FILTER "${size_filter}"
                             PROPERTIES TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES} LABELS size)
    endif()
endfunction()

# quellaro_sanitizer_builds(<target> <label>...): <target> is built by the
# sanitizer builds whose tests its labels select (the targets
# quellaro_asan_tests and quellaro_tsan_tests, which those builds build).
function(quellaro_sanitizer_builds target)
    if(NOT TARGET quellaro_asan_tests)
        return()
    endif()
    if("sanitize" IN_LIST ARGN OR "asan" IN_LIST ARGN)
        add_dependencies(quellaro_asan_tests ${target})
    endif()
    if("sanitize" IN_LIST ARGN)
        add_dependencies(quellaro_tsan_tests ${target})
    endif()
endfunction()

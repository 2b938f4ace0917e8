# quellaro_add_gtest(<target> SOURCES <file>... [LIBRARIES <library>...]
#                    [PREFIX <prefix>] [TIMEOUT <seconds>] [LABEL <label>]
#                    [WORKING_DIRECTORY <folder>] [PROPERTIES <name> <value>...]
#                    [SIZE_TESTS <Suite.Test>...] [ONE_RUN_UNDER_EMULATOR])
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
function(quellaro_add_gtest target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_RUN_UNDER_EMULATOR"
                          "PREFIX;TIMEOUT;LABEL;WORKING_DIRECTORY" "SOURCES;LIBRARIES;PROPERTIES;SIZE_TESTS")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 120)
    endif()
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
    set(properties TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
    if(arg_LABEL)
        list(APPEND properties LABELS ${arg_LABEL})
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
    if(NOT arg_SIZE_TESTS)
        gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                             PROPERTIES ${properties})
        return()
    endif()
    # Two discoveries of the one program, split by a filter. A size test
    # renamed without this list falls back under LABEL, never out of a run.
    list(JOIN arg_SIZE_TESTS ":" size_filter)
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                         TEST_FILTER "-${size_filter}" PROPERTIES ${properties})
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 120 ${where}
                         TEST_FILTER "${size_filter}"
                         PROPERTIES TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES} LABELS size)
endfunction()

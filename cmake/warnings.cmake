# Our warnings, sanitizers and hardening, as interface targets linked by our
# own targets only: GoogleTest and other code built beside ours keeps its own
# flags.

option(QUELLARO_WARNINGS_AS_ERRORS "Treat our compiler warnings as errors" OFF)
set(QUELLARO_SANITIZE "" CACHE STRING
    "Sanitizers for our targets, as -fsanitize= takes them (address,undefined or thread)")

add_library(quellaro_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(quellaro_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
        -Wnon-virtual-dtor -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
        -Wformat=2 -Wimplicit-fallthrough -Wcast-align -Wunused)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quellaro_warnings INTERFACE
        -Wmisleading-indentation -Wduplicated-cond -Wduplicated-branches -Wlogical-op
        -Wuseless-cast)
endif()
if(QUELLARO_WARNINGS_AS_ERRORS)
    target_compile_options(quellaro_warnings INTERFACE -Werror)
endif()

add_library(quellaro_sanitizers INTERFACE)
if(QUELLARO_SANITIZE)
    target_compile_options(quellaro_sanitizers INTERFACE
        -fsanitize=${QUELLARO_SANITIZE} -fno-omit-frame-pointer)
    if(QUELLARO_SANITIZE MATCHES "undefined")
        target_compile_options(quellaro_sanitizers INTERFACE -fno-sanitize-recover=undefined)
    endif()
    target_link_options(quellaro_sanitizers INTERFACE -fsanitize=${QUELLARO_SANITIZE})
endif()

# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+bindnow): checked buffer functions, stack protection, and
# relocations resolved at start and then made read-only. For ELF builds
# without sanitizers, which bring their own checks; the checked functions
# need the optimizer, so Debug builds go without them.
add_library(quellaro_hardening INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32 AND NOT APPLE
   AND NOT QUELLARO_SANITIZE)
    target_compile_options(quellaro_hardening INTERFACE
        -fstack-protector-strong
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    target_link_options(quellaro_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()

# Links the three to every target defined under dir and its subfolders in the
# source tree, so a new target (a test, a benchmark, a tool) gets them without
# asking. GoogleTest's sources lie outside it and keep their own flags.
function(quellaro_attach_flags dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            target_link_libraries(${target} PRIVATE quellaro_warnings quellaro_sanitizers
                                  quellaro_hardening)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${subdir}" NORMALIZE ours)
        if(ours)
            quellaro_attach_flags(${subdir})
        endif()
    endforeach()
endfunction()

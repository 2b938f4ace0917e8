# Fails when a source file includes from a layer below its own. Each folder
# of src/ is one layer; the list runs from the bottom up, and a layer may
# include from itself and from the layers before it. The two front ends sit
# side by side: neither includes the other.
#   cmake -DSRC=<source>/src -P check_layers.cmake
set(allowed_base base)
set(allowed_measure base measure)
set(allowed_engine base measure engine)
set(allowed_app base measure engine app)
set(allowed_scan base measure engine scan)

set(failures "")
foreach(layer base measure engine app scan)
    file(GLOB_RECURSE files ${SRC}/${layer}/*.cpp ${SRC}/${layer}/*.hpp)
    foreach(file ${files})
        file(STRINGS ${file} includes REGEX "^#include \"")
        foreach(line ${includes})
            string(REGEX MATCH "^#include \"([^\"]*)\"" _ "${line}")
            set(target "${CMAKE_MATCH_1}")
            if(NOT target MATCHES "^([a-z]+)/")
                # Only a file of the build's own making goes without its layer.
                if(NOT target MATCHES "\\.inc$")
                    string(APPEND failures "\n  ${file}: \"${target}\" names no layer")
                endif()
                continue()
            endif()
            list(FIND allowed_${layer} "${CMAKE_MATCH_1}" found)
            if(found LESS 0)
                string(APPEND failures "\n  ${file}: \"${target}\" is not below ${layer}")
            endif()
        endforeach()
    endforeach()
endforeach()
if(failures)
    message(FATAL_ERROR "Includes against the layers:${failures}")
endif()

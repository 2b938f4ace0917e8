# The window for Windows: built with a Tcl/Tk for Windows (scripts/windows-
# tcltk.sh makes one, outside the clone) when QUELLARO_WINDOWS_TCLTK names
# its prefix. Without one, the window is left out and its tests say so.
set(QUELLARO_WINDOWS_TCLTK "" CACHE PATH
    "Prefix of Tcl/Tk 8.6 built for Windows (bin/, lib/, include/), for quellaro.exe")

set(QUELLARO_WINDOWS_WINDOW OFF)
set(QUELLARO_WINDOWS_WINDOW_MISSING "")
if(WIN32 AND NOT QUELLARO_GUI)
    if(NOT QUELLARO_WINDOWS_TCLTK)
        set(QUELLARO_WINDOWS_WINDOW_MISSING "QUELLARO_WINDOWS_TCLTK names no Tcl/Tk for Windows")
    else()
        foreach(file bin/tcl86.dll bin/tk86.dll bin/zlib1.dll lib/libtcl86.dll.a lib/libtk86.dll.a
                     include/tcl.h include/tk.h lib/tcl8.6/init.tcl lib/tk8.6/tk.tcl lib/tcl8
                     lib/dde1.4)
            if(NOT EXISTS "${QUELLARO_WINDOWS_TCLTK}/${file}")
                set(QUELLARO_WINDOWS_WINDOW_MISSING
                    "${QUELLARO_WINDOWS_TCLTK} has no ${file}")
                break()
            endif()
        endforeach()
    endif()
    if(QUELLARO_WINDOWS_WINDOW_MISSING)
        message(STATUS "The window is not built for Windows (${QUELLARO_WINDOWS_WINDOW_MISSING}); "
                       "its tests are skipped")
    else()
        set(QUELLARO_WINDOWS_WINDOW ON)
        message(STATUS "The window is built for Windows with Tcl/Tk from ${QUELLARO_WINDOWS_TCLTK}")
        set(TCL_INCLUDE_PATH "${QUELLARO_WINDOWS_TCLTK}/include")
        set(TK_INCLUDE_PATH "${QUELLARO_WINDOWS_TCLTK}/include")
        # By full path: under -static the linker passes over .dll.a files
        # that -ltcl86 would find.
        set(TCL_LIBRARY "${QUELLARO_WINDOWS_TCLTK}/lib/libtcl86.dll.a")
        set(TK_LIBRARY "${QUELLARO_WINDOWS_TCLTK}/lib/libtk86.dll.a")
        # What quellaro.exe needs beside it (bin/) and above it (lib/): the
        # layout Tcl finds its scripts in by itself, relative to its DLL.
        set(QUELLARO_WINDOWS_TCLTK_DLLS
            "${QUELLARO_WINDOWS_TCLTK}/bin/tcl86.dll" "${QUELLARO_WINDOWS_TCLTK}/bin/tk86.dll"
            "${QUELLARO_WINDOWS_TCLTK}/bin/zlib1.dll")
        # msgcat (tcl8) too, or Tk loses its message catalogs without a word.
        set(QUELLARO_WINDOWS_TCLTK_SCRIPT_DIRS tcl8.6 tk8.6 tcl8 dde1.4)
        # The build tree mirrors the install layout here, so the tests run
        # quellaro.exe exactly as an installed one starts.
        set(QUELLARO_WINDOWS_STAGE "${CMAKE_BINARY_DIR}/stage")
    endif()
endif()

# windows_resources(<target>): the icon, the version information and the
# manifest (DPI awareness, common controls 6) compiled into the program.
function(windows_resources target)
    set(QUELLARO_ICO "${PROJECT_SOURCE_DIR}/resources/quellaro.ico")
    set(QUELLARO_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/quellaro.manifest")
    set(QUELLARO_VERSION_COMMAS
        "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
    set(QUELLARO_VERSION_QUAD
        "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quellaro.manifest
                   ${QUELLARO_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quellaro.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/quellaro.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/quellaro.rc)
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/quellaro.rc APPEND PROPERTY OBJECT_DEPENDS
                 ${QUELLARO_ICO} ${QUELLARO_MANIFEST})
endfunction()

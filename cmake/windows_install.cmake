# The Windows install layout, which the installer (cmake/cpack.cmake) packs:
#   bin/               quellaro.exe, quellaro-scan.exe, tcl86.dll, tk86.dll, zlib1.dll
#   lib/tcl8.6, tk8.6  Tcl's and Tk's script libraries (Tcl finds ../lib/tcl8.6
#                      from its DLL's folder by itself), each with its licence
#   lib/tcl8           msgcat, without which Tk silently loses its message catalogs
#   share/quellaro/    the program's resources, as on Linux
#   share/doc/quellaro/LICENSE.txt
# Tcl/Tk come from the cross-built prefix that scripts/windows-tcltk.sh
# makes; without it nothing but quellaro-scan.exe is installed and there is
# no installer.
set(QUELLARO_WINDOWS_TCLTK "" CACHE PATH
    "Tcl/Tk cross-built for Windows (scripts/windows-tcltk.sh prints it)")

if(NOT QUELLARO_WINDOWS_TCLTK)
    message(STATUS "No Windows installer: QUELLARO_WINDOWS_TCLTK is not set (the Tcl/Tk "
                   "prefix that scripts/windows-tcltk.sh prints)")
    set(QUELLARO_WINDOWS_INSTALLER OFF)
    return()
endif()
set(tcltk "${QUELLARO_WINDOWS_TCLTK}")
foreach(file bin/tcl86.dll bin/tk86.dll bin/zlib1.dll lib/tcl8.6/init.tcl lib/tk8.6/tk.tcl
             lib/tcl8.6/license.terms lib/tk8.6/license.terms)
    if(NOT EXISTS "${tcltk}/${file}")
        message(STATUS "No Windows installer: ${tcltk} has no ${file}")
        set(QUELLARO_WINDOWS_INSTALLER OFF)
        return()
    endif()
endforeach()
set(QUELLARO_WINDOWS_INSTALLER ON)
find_program(QUELLARO_MAKENSIS makensis)
if(NOT QUELLARO_MAKENSIS)
    message(STATUS "The Windows installer needs makensis (Debian's nsis) to be built")
endif()

install(PROGRAMS "${tcltk}/bin/tcl86.dll" "${tcltk}/bin/tk86.dll" "${tcltk}/bin/zlib1.dll"
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# Only what a running Tk program loads. Left out: tzdata (3 MB; only the
# `clock` command reads it, which neither the program nor Tk's library calls),
# the old http and opt packages, the dde and registry packages (which the
# program does not load), Tk's demos and their images, and whatever builds
# against Tcl (import and stub libraries, headers, *Config.sh, pkgconfig,
# tkAppInit.c). encoding/ and both msgs/ stay: Tcl needs the first to read
# and write system text, and Tk's dialogs and messages come from its msgs/.
install(DIRECTORY "${tcltk}/lib/tcl8.6" DESTINATION lib
        PATTERN "tzdata" EXCLUDE
        PATTERN "http1.0" EXCLUDE
        PATTERN "opt0.4" EXCLUDE
        PATTERN "*Config.sh" EXCLUDE)
install(DIRECTORY "${tcltk}/lib/tk8.6" DESTINATION lib
        PATTERN "demos" EXCLUDE
        PATTERN "images" EXCLUDE
        PATTERN "*.c" EXCLUDE
        PATTERN "*Config.sh" EXCLUDE)
# Of the Tcl modules, only msgcat: platform, tcltest and http go unused.
file(GLOB msgcat RELATIVE "${tcltk}/lib/tcl8" "${tcltk}/lib/tcl8/8.5/msgcat-*.tm")
if(NOT msgcat)
    message(FATAL_ERROR "${tcltk}/lib/tcl8/8.5 has no msgcat module")
endif()
install(FILES "${tcltk}/lib/tcl8/${msgcat}" DESTINATION lib/tcl8/8.5)

# Notepad reads CR LF.
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The resources come with the window's own install rule; without the window
# there is nothing to show them.

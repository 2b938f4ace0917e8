# The Tcl/Tk and SQLite for Windows that scripts/windows-tcltk.sh and
# scripts/windows-sqlite.sh cross-build once per machine, found in the
# scripts' cache under the very names they give them, so that
# `cmake --preset windows` needs no -D once scripts/test has run. A value
# given with -D wins; nothing found leaves everything as it was.

# ${QUELLARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellaro}, as the
# scripts have it.
if(NOT "$ENV{QUELLARO_CACHE}" STREQUAL "")
    set(quellaro_cache_root "$ENV{QUELLARO_CACHE}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(quellaro_cache_root "$ENV{XDG_CACHE_HOME}/quellaro")
else()
    set(quellaro_cache_root "$ENV{HOME}/.cache/quellaro")
endif()

# The recipe number a script names its prefix with.
function(quellaro_recipe script variable out)
    file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/${script}" line REGEX "^${variable}=[0-9]+$")
    string(REGEX REPLACE "^${variable}=" "" number "${line}")
    set(${out} "${number}" PARENT_SCOPE)
endfunction()

# The output of a command, stripped; empty when it fails.
function(quellaro_output out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_QUIET
                    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        set(text "")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A prefix the script finished: it writes the checksums last.
function(quellaro_cached_prefix prefix out)
    set(found FALSE)
    if(EXISTS "${prefix}/checksums.sha256")
        set(found TRUE)
        foreach(file IN LISTS ARGN)
            if(NOT EXISTS "${prefix}/${file}")
                set(found FALSE)
            endif()
        endforeach()
    endif()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Where each script puts its build on this machine, by the names the
# scripts give them (empty where a version cannot be had):
#   tcltk-win64-tcl<upstream>-tk<upstream>-gcc<compiler>-r<recipe>
#   sqlite-win64-<Debian source version, : and ~ as _>-gcc<compiler>-r<recipe>
quellaro_recipe(windows-tcltk.sh QUELLARO_TCLTK_RECIPE tcltk_recipe)
quellaro_output(tcl dpkg-query -W -f=\${Version} tcl8.6)
quellaro_output(tk dpkg-query -W -f=\${Version} tk8.6)
quellaro_output(tcltk_compiler x86_64-w64-mingw32-gcc -dumpfullversion)
# The upstream version: 8.6.13 of 8.6.13+dfsg-2, without an epoch.
foreach(v tcl tk)
    string(REGEX REPLACE "^[0-9]*:" "" ${v} "${${v}}")
    string(REGEX REPLACE "[+~-].*$" "" ${v} "${${v}}")
endforeach()
set(QUELLARO_TCLTK_CACHE_PREFIX "")
if(tcl AND tk AND tcltk_compiler AND tcltk_recipe)
    set(QUELLARO_TCLTK_CACHE_PREFIX "${quellaro_cache_root}/tcltk-win64-tcl${tcl}-tk${tk}-gcc${tcltk_compiler}-r${tcltk_recipe}")
endif()

quellaro_recipe(windows-sqlite.sh QUELLARO_SQLITE_RECIPE sqlite_recipe)
quellaro_output(sqlite_version dpkg-query -W -f=\${source:Version} libsqlite3-0)
quellaro_output(sqlite_compiler x86_64-w64-mingw32-gcc-posix -dumpfullversion)
string(REGEX REPLACE "[:~]" "_" sqlite_version "${sqlite_version}")
set(QUELLARO_SQLITE_CACHE_PREFIX "")
if(sqlite_version AND sqlite_compiler AND sqlite_recipe)
    set(QUELLARO_SQLITE_CACHE_PREFIX "${quellaro_cache_root}/sqlite-win64-${sqlite_version}-gcc${sqlite_compiler}-r${sqlite_recipe}")
endif()

if(NOT QUELLARO_WINDOWS_TCLTK AND QUELLARO_TCLTK_CACHE_PREFIX)
    quellaro_cached_prefix("${QUELLARO_TCLTK_CACHE_PREFIX}" found include/tcl.h include/tk.h
                           bin/tcl86.dll)
    if(found)
        message(STATUS "Tcl/Tk for Windows from scripts/windows-tcltk.sh: "
                       "${QUELLARO_TCLTK_CACHE_PREFIX}")
        set(QUELLARO_WINDOWS_TCLTK "${QUELLARO_TCLTK_CACHE_PREFIX}" CACHE PATH
            "Tcl/Tk for Windows (scripts/windows-tcltk.sh)" FORCE)
    endif()
endif()

if(NOT SQLite3_INCLUDE_DIR AND NOT SQLite3_LIBRARY AND QUELLARO_SQLITE_CACHE_PREFIX)
    quellaro_cached_prefix("${QUELLARO_SQLITE_CACHE_PREFIX}" found include/sqlite3.h
                           lib/libsqlite3.a)
    if(found)
        message(STATUS "SQLite for Windows from scripts/windows-sqlite.sh: "
                       "${QUELLARO_SQLITE_CACHE_PREFIX}")
        set(SQLite3_INCLUDE_DIR "${QUELLARO_SQLITE_CACHE_PREFIX}/include" CACHE PATH
            "SQLite for Windows" FORCE)
        set(SQLite3_LIBRARY "${QUELLARO_SQLITE_CACHE_PREFIX}/lib/libsqlite3.a" CACHE FILEPATH
            "SQLite for Windows" FORCE)
    endif()
endif()

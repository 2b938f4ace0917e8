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
    file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/${script}" line REGEX "^${variable}=[0-9]+$")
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

# Tcl/Tk: tcltk-win64-tcl<upstream>-tk<upstream>-gcc<compiler>-r<recipe>.
if(NOT QUELLARO_WINDOWS_TCLTK)
    quellaro_recipe(windows-tcltk.sh QUELLARO_TCLTK_RECIPE recipe)
    quellaro_output(tcl dpkg-query -W -f=\${Version} tcl8.6)
    quellaro_output(tk dpkg-query -W -f=\${Version} tk8.6)
    quellaro_output(compiler x86_64-w64-mingw32-gcc -dumpfullversion)
    # The upstream version: 8.6.13 of 8.6.13+dfsg-2, without an epoch.
    foreach(v tcl tk)
        string(REGEX REPLACE "^[0-9]*:" "" ${v} "${${v}}")
        string(REGEX REPLACE "[+~-].*$" "" ${v} "${${v}}")
    endforeach()
    if(tcl AND tk AND compiler AND recipe)
        set(prefix "${quellaro_cache_root}/tcltk-win64-tcl${tcl}-tk${tk}-gcc${compiler}-r${recipe}")
        quellaro_cached_prefix("${prefix}" found include/tcl.h include/tk.h bin/tcl86.dll)
        if(found)
            message(STATUS "Tcl/Tk for Windows from scripts/windows-tcltk.sh: ${prefix}")
            set(QUELLARO_WINDOWS_TCLTK "${prefix}" CACHE PATH
                "Tcl/Tk for Windows (scripts/windows-tcltk.sh)" FORCE)
        endif()
    endif()
endif()

# SQLite: sqlite-win64-<Debian source version, : and ~ as _>-gcc<compiler>-r<recipe>.
if(NOT SQLite3_INCLUDE_DIR AND NOT SQLite3_LIBRARY)
    quellaro_recipe(windows-sqlite.sh QUELLARO_SQLITE_RECIPE recipe)
    quellaro_output(version dpkg-query -W -f=\${source:Version} libsqlite3-0)
    quellaro_output(compiler x86_64-w64-mingw32-gcc-posix -dumpfullversion)
    string(REGEX REPLACE "[:~]" "_" version "${version}")
    if(version AND compiler AND recipe)
        set(prefix "${quellaro_cache_root}/sqlite-win64-${version}-gcc${compiler}-r${recipe}")
        quellaro_cached_prefix("${prefix}" found include/sqlite3.h lib/libsqlite3.a)
        if(found)
            message(STATUS "SQLite for Windows from scripts/windows-sqlite.sh: ${prefix}")
            set(SQLite3_INCLUDE_DIR "${prefix}/include" CACHE PATH "SQLite for Windows" FORCE)
            set(SQLite3_LIBRARY "${prefix}/lib/libsqlite3.a" CACHE FILEPATH "SQLite for Windows"
                FORCE)
        endif()
    endif()
endif()

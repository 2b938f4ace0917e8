# The Windows installer, quellaro-<version>-win64-setup.exe, made by NSIS
# (Debian's makensis builds it on Linux) from the layout that
# windows_install.cmake lays out. Included by cpack.cmake for Windows builds.
if(NOT QUELLARO_WINDOWS_INSTALLER)
    return()
endif()

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_FILE_NAME "quellaro-${PROJECT_VERSION}-win64-setup")
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# CPack looks for NSIS.template.in here before its own.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/packaging/windows)
set(CPACK_QUELLARO_ICON ${CMAKE_SOURCE_DIR}/resources/quellaro.ico)

# "Open with" offers the program for the extensions the engine measures,
# read from its own list so the two cannot drift apart.
set(rules ${CMAKE_SOURCE_DIR}/src/engine/batch_rules.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rules})
file(READ ${rules} rules_text)
string(REGEX MATCH "MEDIA_EXTENSIONS = {[^}]*}" extension_list "${rules_text}")
string(REGEX MATCHALL "\"\\.[a-z0-9]+\"" extensions "${extension_list}")
if(NOT extensions)
    message(FATAL_ERROR "${rules}: no MEDIA_EXTENSIONS list")
endif()
set(nsh "; The extensions quellaro.exe measures, from src/engine/batch_rules.hpp.\n")
string(APPEND nsh "!macro QUELLARO_EXTENSIONS action\n")
foreach(extension IN LISTS extensions)
    string(APPEND nsh "  !insertmacro \${action} ${extension}\n")
endforeach()
string(APPEND nsh "!macroend\n")
set(CPACK_QUELLARO_NSIS_EXTENSIONS ${CMAKE_BINARY_DIR}/quellaro_extensions.nsh)
file(WRITE ${CPACK_QUELLARO_NSIS_EXTENSIONS} "${nsh}")

# The licence page: ours, then Tcl's and Tk's, whose DLLs and scripts come
# along (their texts are installed too, beside their script libraries).
function(quellaro_licence_section title file)
    file(READ "${file}" text)
    string(STRIP "${text}" text)
    string(REGEX REPLACE "." "=" rule "${title}")
    set(section "${title}\n${rule}\n\n${text}\n\n" PARENT_SCOPE)
endfunction()
quellaro_licence_section("Quellaro" ${CMAKE_SOURCE_DIR}/LICENSE)
set(licences "${section}")
quellaro_licence_section("Tcl (lib\\tcl8.6\\license.terms)"
                         ${QUELLARO_WINDOWS_TCLTK}/lib/tcl8.6/license.terms)
string(APPEND licences "${section}")
quellaro_licence_section("Tk (lib\\tk8.6\\license.terms)"
                         ${QUELLARO_WINDOWS_TCLTK}/lib/tk8.6/license.terms)
string(APPEND licences "${section}")
string(APPEND licences "ffmpeg\n======\n\nffmpeg is a separate program with its own licence, "
                       "which Quellaro runs and does not ship.\n")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_BINARY_DIR}/licences.txt)
# CR LF, as the page's text box and Notepad read it.
string(REPLACE "\n" "\r\n" licences "${licences}")
file(WRITE ${CPACK_RESOURCE_FILE_LICENSE} "${licences}")

# Strips the staged Tcl/Tk DLLs (CPack strips only our own programs).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_nsis_staging.cmake)
set(CPACK_QUELLARO_STRIP "${CMAKE_STRIP}")

include(CPack)

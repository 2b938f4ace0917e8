# Run by cpack once the installer's files are staged: strips the Tcl/Tk DLLs
# that the install copied from their prefix as they were built, as CPack
# strips our own programs.
file(GLOB dlls "${CPACK_TEMPORARY_DIRECTORY}/bin/*.dll")
foreach(dll IN LISTS dlls)
    execute_process(COMMAND "${CPACK_QUELLARO_STRIP}" --strip-unneeded "${dll}"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

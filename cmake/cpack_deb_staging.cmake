# Run by cpack once the package's files are staged and before the .deb (with
# its md5sums) is written: the finishing Debian's packaging helpers give a
# package, which a plain `cmake --install` leaves out. Manual pages are
# compressed with gzip -9n (no name or time stamp, so every build gives the
# same bytes), the programs lose the .comment and .note sections the
# toolchain leaves in them, as dh_strip removes them, and lintian finds the
# package's overrides where dh_lintian puts them.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

find_program(gzip gzip REQUIRED)
file(GLOB pages "${root}/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
    execute_process(COMMAND "${gzip}" -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_QUELLARO_STRIP}" --remove-section=.comment
                            --remove-section=.note "${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(overrides "${root}/share/lintian/overrides/quellaro")
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_QUELLARO_LINTIAN_OVERRIDES}" "${overrides}")
file(CHMOD "${overrides}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

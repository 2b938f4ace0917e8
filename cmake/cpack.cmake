# One CPack setup, its package by platform: a Debian package on Linux, an
# NSIS installer for Windows.
set(CPACK_PACKAGE_NAME quellaro)
set(CPACK_PACKAGE_VENDOR "Quellaro")
set(CPACK_PACKAGE_CONTACT "Quellaro developers <quellaro@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loudness meter for audio and video files")
set(CPACK_PACKAGE_DESCRIPTION
    "Measures integrated loudness (LUFS), true peak and loudness range of
audio and video files with ffmpeg's EBU R 128 meter, in a window that
takes dropped files and folders, or from the command line with
quellaro-scan. Results export as CSV.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QUELLARO_HOMEPAGE}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/cpack_nsis.cmake)
    return()
endif()

# The Debian package: shared-library dependencies from dpkg-shlibdeps, plus
# ffmpeg, which the program runs; tkdnd (drops) and the CJK monospaced font
# (the table's columns) are recommended, since the window works without them.
# The package passes lintian (tests/install checks it): description lines
# under 80 columns, and cpack_deb_staging.cmake finishes the staged files as
# Debian's packaging helpers would.
set(CPACK_GENERATOR DEB)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_deb_staging.cmake)
# For that script, which runs inside cpack without the build's cache.
set(CPACK_QUELLARO_STRIP "${CMAKE_STRIP}")
set(CPACK_QUELLARO_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/packaging/quellaro.lintian-overrides)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tkdnd, fonts-ipafont-gothic")
include(CPack)

# The two files that Debian asks of every package's doc directory: the
# copyright, in Debian's machine-readable form and made from LICENSE, and a
# changelog. Only the .deb installs them (the "debian" component).
set(debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)

file(READ LICENSE license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence text")
endif()
set(holder ${CMAKE_MATCH_1})
# A continuation line starts with a blank; an empty one is written as ".".
string(REPLACE "\n\n" "\n.\n" terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " terms " ${terms}")
file(WRITE ${debian_dir}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PROJECT_NAME}\n\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     "${terms}\n")

# Dated by SOURCE_DATE_EPOCH when it is set, as string(TIMESTAMP) does.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${debian_dir}/changelog
     "${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${PELLMOOR_MAINTAINER}  ${changelog_date}\n")
file(ARCHIVE_CREATE OUTPUT ${debian_dir}/changelog.gz PATHS ${debian_dir}/changelog FORMAT raw
     COMPRESSION GZip COMPRESSION_LEVEL 9)

install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
# A program linked -static-pie looks to lintian like a shared library that
# links no C library; it is linked so on purpose, to need none.
if(STATIC_PIE)
    file(WRITE ${debian_dir}/lintian-overrides
         "# Linked -static-pie on purpose: the program needs no library of the system.\n"
         "${PROJECT_NAME}: shared-library-lacks-prerequisites [usr/bin/${PROJECT_NAME}]\n")
    install(FILES ${debian_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${PROJECT_NAME} COMPONENT debian EXCLUDE_FROM_ALL)
endif()


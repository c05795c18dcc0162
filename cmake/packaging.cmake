# Install rules and the release packages (CPack): a zip for Windows, a tarball
# and a .deb for Linux. tools/release.sh builds all three reproducibly.
include(GNUInstallDirs)
set(PELLMOOR_MAINTAINER "The torviq-pellmoor authors <torviq-pellmoor@users.noreply.github.com>"
    CACHE STRING "Maintainer named in the .deb and its changelog")

if(WIN32)
    # The zip holds the .exe, README and LICENSE side by side.
    install(TARGETS torviq-pellmoor RUNTIME DESTINATION .)
    install(FILES README.md LICENSE DESTINATION .)
else()
    install(TARGETS torviq-pellmoor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The man page, with the version in its footer, gzipped as man expects it.
    set(man_page ${CMAKE_CURRENT_BINARY_DIR}/torviq-pellmoor.1)
    configure_file(doc/torviq-pellmoor.1.in ${man_page} @ONLY)
    file(ARCHIVE_CREATE OUTPUT ${man_page}.gz PATHS ${man_page} FORMAT raw COMPRESSION GZip
         COMPRESSION_LEVEL 9)
    install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    include(cmake/debian-files.cmake)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The torviq-pellmoor authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# The .deb's long description, under its one-line summary.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A console program that carries a complete web video player page and a\n"
       "PNG capture of it inside its own binary. It serves the page on 127.0.0.1,\n"
       "port 9329 by default, and opens it in the default browser. The page plays\n"
       "MP4 and WebM addresses, YouTube links and local files with the browser's\n"
       "own codecs, and offers 20 colour themes, 100 frame skins and a 90-band\n"
       "equalizer panel.")
set(CPACK_PACKAGE_CONTACT ${PELLMOOR_MAINTAINER})
set(CPACK_STRIP_FILES ON)
# The same modes whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR TGZ)
    string(TOLOWER ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} CPACK_SYSTEM_NAME)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        list(APPEND CPACK_GENERATOR DEB)
    endif()
endif()

# torviq-pellmoor_<version>_<arch>.deb, its dependencies read from the binary:
# none when it is linked static, as the presets link it. It carries the same
# binary as the tarball, so that the program that the suites run is the one
# every Linux package holds, and because dpkg-shlibdeps cannot read a
# cross-built binary's dependencies without that architecture's libraries
# installed as Debian packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg names the build machine's architecture; a cross build names its target's.
set(DEBIAN_ARCHITECTURES x86_64=amd64 aarch64=arm64)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER DEBIAN_ARCHITECTURES INCLUDE REGEX "^${CMAKE_SYSTEM_PROCESSOR}=")
    if(NOT DEBIAN_ARCHITECTURES)
        message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    string(REGEX REPLACE ".*=" "" CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCHITECTURES})
endif()
# The browser is opened with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)

# Per-generator settings, read when cpack runs: the .deb's extra files and the
# rewrite that makes the tarball and the zip reproducible.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack-generators.cmake)
set(CPACK_PELLMOOR_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_PELLMOOR_REPACK ${CMAKE_CURRENT_SOURCE_DIR}/cmake/repack.cmake)

include(CPack)

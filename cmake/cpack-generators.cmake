# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
    # Everything that a plain install puts in place, and the files that only
    # a Debian package carries (copyright, changelog.gz).
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_PELLMOOR_BINARY_DIR} ${CPACK_PACKAGE_NAME}
         debian /)
else()
    set(CPACK_POST_BUILD_SCRIPTS ${CPACK_PELLMOOR_REPACK})
endif()

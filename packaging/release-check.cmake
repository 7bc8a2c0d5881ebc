# Read by cpack at packaging time (CPACK_PROJECT_CONFIG_FILE): a package is made only from a
# tree that trusts the system's CA store alone and that installs under /usr, where the
# helper's unit looks for the helper.
if(NOT CPACK_TIRVO_DEV_CA_FILE STREQUAL "")
    message(FATAL_ERROR "this tree trusts a development CA (TIRVO_DEV_CA_FILE=${CPACK_TIRVO_DEV_CA_FILE}); "
                        "package a release tree (scripts/package)")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "a Debian package installs under /usr, this tree under ${CPACK_PACKAGING_INSTALL_PREFIX}; "
                        "configure it with -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does)")
endif()

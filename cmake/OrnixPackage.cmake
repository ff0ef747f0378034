# The Debian package of the shell: `cmake --build <build folder> --target
# package` writes ornix-chat_<version>_<arch>.deb into the build folder.
# Its dependencies come from the executables (dpkg-shlibdeps); the desktop
# database and the icon cache are refreshed by the triggers of the packages
# that own them, so the package needs no maintainer scripts.
include(GNUInstallDirs)
# A development shell serves pages from a server on the build machine: it is
# never packaged.
if(ORNIX_DEV_SHELL)
  return()
endif()

set(ornix_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/ornix-chat")
# The changelog's newest entry is the version being packaged.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^ornix-chat \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "the newest entry in packaging/changelog is not ${PROJECT_VERSION}")
endif()
find_program(ORNIX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/packaging/changelog" "${PROJECT_BINARY_DIR}/packaging/changelog"
  COMMAND "${ORNIX_GZIP}" --no-name --best --force "${PROJECT_BINARY_DIR}/packaging/changelog"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(ornix_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${ornix_doc_dir}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ornix-chat)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Ornix)
set(CPACK_PACKAGE_CONTACT "ORNIX developers <dev@ornix.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR, so the installation writes the executable's final
# path (/usr/bin/...) into the desktop entry, not the staging folder's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORNIX_WEB_ORIGIN}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Chat with ORNIX on your desktop
ORNIX Chat brings conversations with ORNIX to a window of its own, with
desktop notifications, sign-in through the web browser, downloads, printing
and a level meter for recordings. The chat client updates itself from signed
web builds between releases.
.
The package also holds ornix-bundle, the publisher's tool that packs and
signs those web builds.")
include(CPack)

# A Debian package through CPack: `cpack -G DEB` in the build tree. It installs
# into the configured prefix, so that the system registry's compiled-in place
# and the packaged file agree; configure with -DCMAKE_INSTALL_PREFIX=/usr for
# a package that belongs in /usr.

# The Debian package that ships the library with run-time name `soname`;
# `fallback` where dpkg does not know the file.
function(kivo_debian_package_of variable soname fallback)
  set(package "${fallback}")
  find_library(kivo_found_${variable} NAMES "${soname}" NO_CACHE)
  if(kivo_found_${variable})
    get_filename_component(real "${kivo_found_${variable}}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner ERROR_QUIET)
    if(owner MATCHES "^([^:,]+)")
      set(package "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${variable} "${package}" PARENT_SCOPE)
endfunction()

# libcurl and libcrypto are opened at run time, so dpkg-shlibdeps cannot see them.
kivo_debian_package_of(kivo_curl_package "${KIVO_LIBCURL_NAME}" libcurl4)
kivo_debian_package_of(kivo_crypto_package "${KIVO_LIBCRYPTO_NAME}" libssl3)

set(CPACK_PACKAGE_NAME kivolicensetool)
set(CPACK_PACKAGE_VENDOR "Kivo")
set(CPACK_PACKAGE_CONTACT "Kivo licensing team <licensing@kivo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line tool of the Kivo License Service")
# One string: a second one would be joined to the first with ";". Lines stay
# within 80 columns, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION
    "kivolicensetool talks to the per-user Kivo License Service (kivolicd),\n\
which it starts on demand: versions, reservations, settings, terms and\n\
conditions, the account login and logout, and a status overview.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kivo_curl_package}, ${kivo_crypto_package}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.kivo.example/")

# The system registry is configuration: dpkg keeps a changed one on upgrade.
set(kivo_conffiles "${PROJECT_BINARY_DIR}/debian/conffiles")
if(KIVO_SYSTEM_REGISTRY_FILE MATCHES "^/etc/")
  file(WRITE "${kivo_conffiles}" "${KIVO_SYSTEM_REGISTRY_FILE}\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${kivo_conffiles}")
endif()

# Debian's changelog and machine-readable copyright, compressed as policy asks.
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${PROJECT_BINARY_DIR}/debian/changelog"
               @ONLY)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/debian/changelog.gz"
  COMMAND gzip -9 -n -c "${PROJECT_BINARY_DIR}/debian/changelog"
          > "${PROJECT_BINARY_DIR}/debian/changelog.gz"
  DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog")
add_custom_target(kivo_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/debian/changelog.gz" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)

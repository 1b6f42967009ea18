# Read by cpack for each package it makes. The installed Linux programs have
# no section headers (they would not fit the secured floppy), which
# dpkg-shlibdeps cannot read; the same programs as linked, kept beside them
# in the build folder with their headers, give it the libraries they need.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(work "${CPACK_VAULTIX_BUILD_DIR}/shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(WRITE "${work}/debian/control" "Source: vaultix\n\nPackage: vaultix\nArchitecture: any\n")
  execute_process(
      COMMAND dpkg-shlibdeps -O -e "${CPACK_VAULTIX_BUILD_DIR}/vaultix.linked"
              -e "${CPACK_VAULTIX_BUILD_DIR}/vaultix-restore.linked"
      WORKING_DIRECTORY "${work}"
      OUTPUT_VARIABLE found ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(failed OR NOT found MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${warnings}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

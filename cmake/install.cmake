# Install rules and packages: a .deb on Linux, a .zip of the Windows build.
include(GNUInstallDirs)

if(WIN32)
  # A Windows zip unpacks to one folder: the program beside its documents.
  install(TARGETS luma-extract RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(TARGETS luma-extract RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/luma-extract.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME luma-extract)
set(CPACK_PACKAGE_VENDOR "The luma-extract developers")
set(CPACK_PACKAGE_CONTACT "The luma-extract developers" CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Copies the top luma row of every frame of a raw 1080p YUV 4:2:0 video")
set(CPACK_PACKAGE_DESCRIPTION
    "luma-extract reads a raw video of 1920x1080 8-bit YUV 4:2:0 frames and writes the first\n\
1920 bytes (the top luma row) of every complete frame to an output file. From a regular\n\
file it reads only those rows, so it runs at the speed of the storage; it never reports\n\
success when data was lost and never overwrites its input.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Only the C library is linked dynamically.
  find_program(dpkgShlibdeps dpkg-shlibdeps)
  if(dpkgShlibdeps)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.26)")
  endif()
endif()
include(CPack)

# Install rules and packages: a .tar.gz (and a .deb where dpkg is) on POSIX
# systems, a .zip of the Windows build.

set(CPACK_PACKAGE_CONTACT "luma-extract developers <luma-extract@example.org>"
    CACHE STRING "Maintainer named in the packages: a name and an address")

# The documents' folder by the program's name, whatever the project that
# builds it is called.
set(docDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/luma-extract)

if(WIN32)
  # A Windows zip unpacks to one folder: the program beside its documents.
  install(TARGETS luma-extract RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  install(FILES docs/rows-of-a-zoom.png DESTINATION docs)
else()
  install(TARGETS luma-extract RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE DESTINATION ${docDir})
  # beside the README, where its link to the picture points
  install(FILES docs/rows-of-a-zoom.png DESTINATION ${docDir}/docs)

  # The man page is gzipped where gzip is (without a timestamp, so the
  # package is the same from build to build), as Debian's layout wants;
  # man reads it either way.
  set(debianDir ${PROJECT_BINARY_DIR}/debian)
  configure_file(docs/luma-extract.1 ${debianDir}/luma-extract.1 COPYONLY)
  find_program(GZIP gzip)
  # Only the .deb has Debian's changelog and machine-readable copyright file
  # (made from LICENSE): its own install component, which nothing else
  # installs.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licenseText)
  # the licence's text below its title and copyright line, each line
  # indented by a space and an empty line written as " ."
  string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" licenseText "${licenseText}")
  string(REGEX REPLACE "\n+$" "" licenseText "${licenseText}")
  string(REPLACE "\n\n" "\n.\n" licenseText "${licenseText}")
  string(REPLACE "\n" "\n " licenseText " ${licenseText}")
  configure_file(cmake/debian/copyright.in ${debianDir}/copyright @ONLY)
  configure_file(cmake/debian/changelog.in ${debianDir}/changelog @ONLY)
  if(GZIP)
    add_custom_command(OUTPUT ${debianDir}/changelog.gz ${debianDir}/luma-extract.1.gz
      COMMAND ${GZIP} -9nkf changelog luma-extract.1
      DEPENDS ${debianDir}/changelog ${debianDir}/luma-extract.1
      WORKING_DIRECTORY ${debianDir} VERBATIM)
    add_custom_target(debianFiles ALL DEPENDS ${debianDir}/changelog.gz ${debianDir}/luma-extract.1.gz)
    install(FILES ${debianDir}/luma-extract.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${debianDir}/copyright ${debianDir}/changelog.gz DESTINATION ${docDir}
            COMPONENT debian EXCLUDE_FROM_ALL)
  else()
    install(FILES ${debianDir}/luma-extract.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(CPACK_PACKAGE_NAME luma-extract)
set(CPACK_PACKAGE_VENDOR "The luma-extract developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Copies the top luma row of every frame of a raw 1080p YUV 4:2:0 video")
# Debian wants the lines of a description shorter than 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "luma-extract reads a raw video of 1920x1080 8-bit YUV 4:2:0 frames and\n\
writes the first 1920 bytes (the top luma row) of every complete frame to\n\
an output file. From a regular file it reads only those rows, so it runs at\n\
the speed of the storage; it never reports success when data was lost and\n\
never overwrites its input.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# Source packages hold the sources only: no build trees, no checkout.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\.git/" "/\\.git$" "__pycache__" "/node_modules/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
elseif(LUMA_FULLY_STATIC)
  # One binary for any Linux of its processor, glibc or not: a .tar.gz only,
  # and a container image of it where podman or buildah is (`image`),
  # built from an install of the program, offline.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR}-static)
  find_program(imageBuilder NAMES podman buildah)
else()
  # A .tar.gz everywhere; a .deb where Debian's tools are there to make it,
  # with its library dependencies worked out from the binary itself.
  set(CPACK_GENERATOR TGZ)
  find_program(dpkgDeb dpkg-deb)
  find_program(dpkgShlibdeps dpkg-shlibdeps)
  # An .rpm where rpmbuild is, from a build for the oldest glibc it is to
  # run on (the rpm preset), its dependencies found by rpm's own tools.
  option(LUMA_PACKAGE_RPM "Make an .rpm too, where rpmbuild is" OFF)
  find_program(rpmBuild rpmbuild)
  if(LUMA_PACKAGE_RPM AND rpmBuild AND GZIP)
    list(APPEND CPACK_GENERATOR RPM)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
    set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/cmake/rpm/changelog)
    set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}")
    # the system's own folders are the filesystem package's, not this one's
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
  endif()
  if(dpkgDeb AND dpkgShlibdeps AND GZIP AND NOT LUMA_PACKAGE_RPM)
    list(APPEND CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION video)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
# Packages are the same bytes from build to build of one commit: every time
# in them is the last commit's (SOURCE_DATE_EPOCH, which a caller may set
# instead), and rpmbuild takes no build time or host of its own.
set(sourceDateEpoch "$ENV{SOURCE_DATE_EPOCH}")
find_package(Git QUIET)
if(sourceDateEpoch STREQUAL "" AND GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE sourceDateEpoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(CPACK_GENERATOR MATCHES "RPM")
  string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
endif()

if(imageBuilder)
  # the image's times are the commit's too, so its digest is the same
  set(imageTimes)
  if(NOT sourceDateEpoch STREQUAL "")
    set(imageTimes --timestamp ${sourceDateEpoch})
  endif()
  set(imageContext ${PROJECT_BINARY_DIR}/image)
  add_custom_target(image
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${imageContext}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${imageContext} --strip
    COMMAND ${imageBuilder} build ${imageTimes} -f ${PROJECT_SOURCE_DIR}/Containerfile
            -t luma-extract:${PROJECT_VERSION} ${imageContext}
    DEPENDS luma-extract VERBATIM)
endif()

# Per generator: the .deb also installs the Debian component.
configure_file(cmake/cpackProject.cmake.in ${PROJECT_BINARY_DIR}/cpackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpackProject.cmake)
include(CPack)

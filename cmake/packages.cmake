# Packages: a .tar.gz (and a .deb where dpkg is, or an .rpm from the rpm
# build) on POSIX systems, a .zip of the Windows build, and the sources.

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
  # One binary for any Linux of its processor, glibc or not: a .tar.gz only
  # (and the container image, image.cmake).
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR}-static)
else()
  # A .tar.gz everywhere; a .deb where Debian's tools are there to make it,
  # with its library dependencies worked out from the binary itself.
  set(CPACK_GENERATOR TGZ)
  find_program(dpkgDeb dpkg-deb)
  find_program(dpkgShlibdeps dpkg-shlibdeps)
  # An .rpm where rpmbuild is, from a build for the oldest glibc it is to
  # run on (the rpm preset), its dependencies found by rpm's own tools.
  find_program(rpmBuild rpmbuild)
  if(LUMA_PACKAGE_RPM AND rpmBuild AND GZIP)
    list(APPEND CPACK_GENERATOR RPM)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    if(curlLinked)
      # libcurl's own licence and mbedTLS's, linked in
      set(CPACK_RPM_PACKAGE_LICENSE "MIT AND curl AND Apache-2.0")
    endif()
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
    if(LUMA_URL_INPUTS)
      # loaded only by runs that read a URL, so no linked library names it
      set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4 (>= 7.85)")
    endif()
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

# Per generator: the .deb also installs the Debian component.
configure_file(cmake/cpackProject.cmake.in ${PROJECT_BINARY_DIR}/cpackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpackProject.cmake)
include(CPack)

# Install rules: the program and its documents, and on POSIX systems the
# man page and the files that only the .deb carries.

# The documents' folder by the program's name, whatever the project that
# builds it is called.
set(docDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/luma-extract)

if(WIN32)
  set(licenceDir licenses)
else()
  set(licenceDir ${docDir}/licenses)
endif()
# The licences of the libraries linked in (curl.cmake) go with the program.
if(curlLinked)
  install(FILES ${curlSource}/COPYING DESTINATION ${licenceDir} RENAME curl.txt)
  if(NOT WIN32)
    install(FILES ${mbedtlsSource}/LICENSE DESTINATION ${licenceDir} RENAME mbedtls.txt)
  endif()
endif()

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

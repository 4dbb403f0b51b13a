# The container image of the static build, where podman or buildah is
# (`image`): built from an install of the program, offline. Its times are
# the last commit's (packages.cmake), so its digest is the same from build
# to build.
if(NOT LUMA_FULLY_STATIC)
  return()
endif()
# The image's own files, installed only into its context (component
# image): the CA roots of the machine that builds it, Debian's
# ca-certificates, for https:// and s3:// inputs, with their licence.
find_file(caRoots ca-certificates.crt PATHS /etc/ssl/certs NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(caRootsCopyright copyright PATHS /usr/share/doc/ca-certificates NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(caRoots AND caRootsCopyright)
  install(FILES ${caRoots} DESTINATION image COMPONENT image EXCLUDE_FROM_ALL)
  install(FILES ${caRootsCopyright} DESTINATION image RENAME ca-certificates.txt COMPONENT image EXCLUDE_FROM_ALL)
else()
  message(WARNING "No CA roots here (Debian: ca-certificates): the image cannot be built.")
endif()
find_program(imageBuilder NAMES podman buildah)
if(imageBuilder)
  set(imageTimes)
  if(NOT sourceDateEpoch STREQUAL "")
    set(imageTimes --timestamp ${sourceDateEpoch})
  endif()
  set(imageContext ${PROJECT_BINARY_DIR}/image)
  add_custom_target(image
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${imageContext}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${imageContext} --strip
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${imageContext} --component image
    COMMAND ${CMAKE_COMMAND} -E make_directory ${imageContext}/${licenceDir}
    COMMAND ${imageBuilder} build ${imageTimes} -f ${PROJECT_SOURCE_DIR}/Containerfile
            -t luma-extract:${PROJECT_VERSION} ${imageContext}
    DEPENDS luma-extract VERBATIM)
endif()

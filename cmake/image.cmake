# The container image of the static build, where podman or buildah is
# (`image`): built from an install of the program, offline. Its times are
# the last commit's (packages.cmake), so its digest is the same from build
# to build.
if(NOT LUMA_FULLY_STATIC)
  return()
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
    COMMAND ${imageBuilder} build ${imageTimes} -f ${PROJECT_SOURCE_DIR}/Containerfile
            -t luma-extract:${PROJECT_VERSION} ${imageContext}
    DEPENDS luma-extract VERBATIM)
endif()

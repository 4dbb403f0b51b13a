# libcurl built from source and linked in, for the builds that cannot
# count on a system's libcurl (the static musl build and its image, the
# glibc 2.28 build, Windows). The sources are Debian 12's packages, which
# cmake/sources/fetch.sh puts in build/sources; each build folder keeps
# what it built, so only its first build pays for it. TLS is mbedTLS, or
# Windows' own Schannel, which uses the system's certificate store.
# macOS has a libcurl in every install, which trusts the system's keychain;
# libcurl needs Apple's SDK to be built for it, which Zig does not carry:
# there the headers alone are taken, and the system's library is loaded.
# Defines the target luma-curl, and curlLinked where it is linked in.
include(ExternalProject)

set(curlVersion 7.88.1)
set(mbedtlsVersion 2.28.3)
set(LUMA_SOURCES_DIR ${PROJECT_SOURCE_DIR}/build/sources
    CACHE PATH "Where cmake/sources/fetch.sh put the sources of libcurl and mbedTLS")
set(curlSource ${LUMA_SOURCES_DIR}/curl-${curlVersion})
set(mbedtlsSource ${LUMA_SOURCES_DIR}/mbedtls-${mbedtlsVersion})
set(trees ${curlSource})
if(NOT WIN32 AND NOT APPLE)
  list(APPEND trees ${mbedtlsSource})
endif()
foreach(tree IN ITEMS ${trees})
  if(NOT EXISTS ${tree}/CMakeLists.txt)
    message(FATAL_ERROR "${tree} is missing. This build links libcurl ${curlVersion} and mbedTLS "
            "${mbedtlsVersion} built from Debian's source packages: fetch them with\n"
            "  cmake/sources/fetch.sh\n"
            "or set LUMA_URL_INPUTS=OFF for a build that reads files only.")
  endif()
endforeach()

add_library(luma-curl INTERFACE)
if(APPLE)
  target_include_directories(luma-curl INTERFACE ${curlSource}/include)
  set(curlLinked OFF)
  return()
endif()
set(curlLinked ON)

set(depsPrefix ${PROJECT_BINARY_DIR}/deps)
# The same compiler and target as the program, and no build folder in the
# objects, so that two builds of one commit stay the same.
set(depsArgs -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${depsPrefix} -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=${CMAKE_POSITION_INDEPENDENT_CODE}
    "-DCMAKE_C_FLAGS=-ffile-prefix-map=${LUMA_SOURCES_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND depsArgs -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
if(ZIG_TARGET)
  list(APPEND depsArgs -DZIG_TARGET=${ZIG_TARGET} -DZIG_EXECUTABLE=${ZIG_EXECUTABLE})
endif()

set(curlLibraries ${depsPrefix}/lib/libcurl.a)
# HTTP and HTTPS alone, none of the optional libraries; IPv6, and names
# resolved on a thread so that a slow resolver does not hold up the
# transfers in flight. No built-in CA bundle: the program looks for one.
set(curlArgs ${depsArgs} -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_GSSAPI=OFF
    -DENABLE_IPV6=ON -DENABLE_THREADED_RESOLVER=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)
if(WIN32)
  list(APPEND curlArgs -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON)
  set(curlDepends)
  set(curlSystemLibraries ws2_32 crypt32 bcrypt secur32 advapi32)
else()
  set(mbedtlsLibraries ${depsPrefix}/lib/libmbedtls.a ${depsPrefix}/lib/libmbedx509.a
      ${depsPrefix}/lib/libmbedcrypto.a)
  ExternalProject_Add(mbedtls
    SOURCE_DIR ${mbedtlsSource} PREFIX ${depsPrefix}/mbedtls
    CMAKE_ARGS ${depsArgs} -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF
    BUILD_BYPRODUCTS ${mbedtlsLibraries})
  list(APPEND curlArgs -DCURL_USE_MBEDTLS=ON -DMBEDTLS_INCLUDE_DIRS=${depsPrefix}/include
       -DMBEDTLS_LIBRARY=${depsPrefix}/lib/libmbedtls.a -DMBEDX509_LIBRARY=${depsPrefix}/lib/libmbedx509.a
       -DMBEDCRYPTO_LIBRARY=${depsPrefix}/lib/libmbedcrypto.a)
  set(curlDepends DEPENDS mbedtls)
  set(curlSystemLibraries Threads::Threads)
  find_package(Threads REQUIRED)
endif()
ExternalProject_Add(curl
  SOURCE_DIR ${curlSource} PREFIX ${depsPrefix}/curl ${curlDepends}
  CMAKE_ARGS ${curlArgs}
  BUILD_BYPRODUCTS ${curlLibraries})

file(MAKE_DIRECTORY ${depsPrefix}/include)
add_dependencies(luma-curl curl)
target_include_directories(luma-curl INTERFACE ${depsPrefix}/include)
target_compile_definitions(luma-curl INTERFACE CURL_STATICLIB)
target_link_libraries(luma-curl INTERFACE ${curlLibraries} ${mbedtlsLibraries} ${curlSystemLibraries})


# What the POSIX layer may use beyond plain POSIX, checked the way the code
# includes it (with _GNU_SOURCE, as the layer's sources define it). Each
# result is a cache variable, LUMA_HAVE_<NAME>, named for all that it gates;
# set one OFF on the command line to build the fallback instead. On Linux a
# call that should be there and is not is worth a warning: the build would
# quietly be slower. generated/lumaConfig.h defines each as 0 or 1, and only
# platformPosixSystem.cpp reads it.
include(CheckCXXSourceCompiles)

function(lumaFeature name linuxHasIt code)
  set(variable LUMA_HAVE_${name})
  if(DEFINED ${variable})
    message(STATUS "${variable}: ${${variable}} (as set)")
    return()
  endif()
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${code}" ${variable})
  if(${variable})
    set(${variable} ON CACHE BOOL "The system has ${name}" FORCE)
  else()
    set(${variable} OFF CACHE BOOL "The system has ${name}" FORCE)
    if(linuxHasIt AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
      message(WARNING "${name} not found on Linux: the build falls back to a slower way")
    endif()
  endif()
  message(STATUS "${variable}: ${${variable}}")
endfunction()

if(NOT WIN32)
  # reading only what the page cache holds (RWF_NOWAIT)
  lumaFeature(PREADV2 OFF "
    #include <sys/uio.h>
    int main() { iovec part{}; return (int)preadv2(0, &part, 1, 0, RWF_NOWAIT); }")
  # the same kernel call where the C library has no wrapper for it (musl)
  if(LUMA_HAVE_PREADV2)
    set(LUMA_HAVE_PREADV2_SYSCALL OFF CACHE BOOL "preadv2 through syscall()" FORCE)
  endif()
  lumaFeature(PREADV2_SYSCALL ON "
    #include <sys/syscall.h>
    #include <sys/uio.h>
    #include <unistd.h>
    int main() { iovec part{}; return (int)syscall(SYS_preadv2, 0, &part, 1, 0L, 0L, 8); }")
  # prefetch hints for many ranges in one call (pidfd_open and
  # process_madvise, Linux 5.10)
  lumaFeature(PROCESS_MADVISE ON "
    #include <sys/mman.h>
    #include <sys/syscall.h>
    #include <sys/uio.h>
    #include <unistd.h>
    int main() { return (int)syscall(SYS_process_madvise, (int)syscall(SYS_pidfd_open, getpid(), 0),
                                     (iovec*)nullptr, 0, MADV_WILLNEED, 0); }")
  # a pipe's unused bytes passed on to the null device inside the kernel
  lumaFeature(SPLICE ON "
    #include <fcntl.h>
    int main() { return (int)splice(0, nullptr, 1, nullptr, 1, SPLICE_F_MOVE); }")
  # a pipe's capacity told and widened (F_GETPIPE_SZ, F_SETPIPE_SZ)
  lumaFeature(PIPE_SIZE ON "
    #include <fcntl.h>
    int main() { return fcntl(0, F_GETPIPE_SZ) + fcntl(0, F_SETPIPE_SZ, 1 << 20); }")
  # readahead off and prefetch hints (POSIX_FADV_RANDOM, POSIX_FADV_WILLNEED)
  lumaFeature(POSIX_FADVISE ON "
    #include <fcntl.h>
    int main() { return posix_fadvise(0, 0, 0, POSIX_FADV_RANDOM) + posix_fadvise(0, 0, 1, POSIX_FADV_WILLNEED); }")
  # a wait on a descriptor of any number that unblocks signals as it starts
  lumaFeature(PPOLL ON "
    #include <poll.h>
    #include <signal.h>
    int main() { pollfd one{0, POLLIN, 0}; sigset_t mask{}; return ppoll(&one, 1, nullptr, &mask); }")
  lumaFeature(FDATASYNC ON "
    #include <unistd.h>
    int main() { return fdatasync(0); }")
  # macOS's own readahead switch and prefetch hint, and its flush to the
  # disk itself
  lumaFeature(F_RDAHEAD_RDADVISE OFF "
    #include <fcntl.h>
    int main() { radvisory advice{}; return fcntl(0, F_RDAHEAD, 0) + fcntl(0, F_RDADVISE, &advice); }")
  lumaFeature(F_FULLFSYNC OFF "
    #include <fcntl.h>
    int main() { return fcntl(0, F_FULLFSYNC); }")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/lumaConfig.h.in ${PROJECT_BINARY_DIR}/generated/lumaConfig.h)

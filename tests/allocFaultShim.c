/* Preloaded into the tool by the tests: an allocation of exactly
 * FAULT_MALLOC_SIZE bytes fails, as on a machine out of memory. Kept apart
 * from the read faults, since a sanitizer build owns its allocator. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

void* malloc(size_t size) {
  static void* (*real)(size_t);
  static int finding = 0;
  const char* text = getenv("FAULT_MALLOC_SIZE");
  if (text != NULL && (size_t)atoll(text) == size) {
    errno = ENOMEM;
    return NULL;
  }
  if (real == NULL) {
    if (finding) {
      return NULL; /* the lookup itself allocating: it copes without */
    }
    finding = 1;
    real = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    finding = 0;
  }
  return real(size);
}

/* Preloaded into the tool by the tests: an allocation of exactly
 * FAULT_MALLOC_SIZE bytes fails, as on a machine out of memory. Kept apart
 * from the read faults, since a sanitizer build owns its allocator. */
#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

void* malloc(size_t size) {
  const char* text = getenv("FAULT_MALLOC_SIZE");
  if (text != NULL && (size_t)atoll(text) == size) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

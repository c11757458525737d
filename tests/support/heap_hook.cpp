// malloc, calloc, realloc and free of the whole process, each passed to the binary's
// korvel::test::heapCall, then to glibc's. Linked into a binary by name (see
// heap_counter.h), never through korvel_testsupport: every binary would get it.
#include "support/heap_counter.h"

#if KORVEL_HEAP_HOOK
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    korvel::test::heapCall(false);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    korvel::test::heapCall(false);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    korvel::test::heapCall(false);
    return __libc_realloc(pointer, size);
}
// free(nullptr) does nothing; any other free sets the thread's malloc state up (glibc 2.36).
void free(void* pointer) {
    if (pointer != nullptr) {
        korvel::test::heapCall(true);
    }
    __libc_free(pointer);
}
}
#endif

/* Preloaded into the tool by the short_writes case: every write(2) to a
 * file other than the standard streams takes at most a few bytes, and every
 * other one is first interrupted (EINTR), as a slow disk, a full pipe or a
 * signal may make it. An output must still be the same bytes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    static unsigned calls;
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (fd > 2) {
        if (++calls % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        if (count > 5) count = 1 + calls % 5;
    }
    return real(fd, buffer, count);
}

// Preloaded into Morvo: one write(2) to what was standard output at start
// fails with ENOSPC once 8 KiB have gone to it, as a disk that fills and
// frees again. Writes to anything else pass untouched.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static dev_t out_dev;
static ino_t out_ino;
static int out_known;
static size_t taken;
static int failed;

__attribute__((constructor)) static void note_standard_output(void) {
    struct stat st;
    if (fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        out_dev = st.st_dev;
        out_ino = st.st_ino;
        out_known = 1;
    }
}

ssize_t write(int fd, const void* bytes, size_t size) {
    struct stat st;
    const int ours = out_known && fstat(fd, &st) == 0 && st.st_dev == out_dev && st.st_ino == out_ino;
    if (ours && !failed && taken >= 8192) {
        failed = 1;
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = syscall(SYS_write, fd, bytes, size);
    if (ours && n > 0) taken += (size_t)n;
    return n;
}

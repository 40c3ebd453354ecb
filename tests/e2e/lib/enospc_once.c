// Preloaded into Morvo: one write(2) to what was standard output at start
// fails with ENOSPC once 8 KiB have gone to it, as a disk that fills and
// frees again. Writes to anything else pass untouched. The failure appends
// the process's pid to the file named by ENOSPC_ONCE_MARK, so that a test
// can tell the shim took, and in which process (its children inherit it).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static dev_t out_dev;
static ino_t out_ino;
static int out_known;
static size_t taken;
static int failed;
static char mark[4096];

__attribute__((constructor)) static void note_standard_output(void) {
    struct stat st;
    if (fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        out_dev = st.st_dev;
        out_ino = st.st_ino;
        out_known = 1;
    }
    const char* name = getenv("ENOSPC_ONCE_MARK");
    if (name && strlen(name) < sizeof mark) strcpy(mark, name);
}

/// Raw system calls only: this runs inside write(2), on whichever thread.
static void leave_mark(void) {
    if (!mark[0]) return;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[32];
    const int n = snprintf(line, sizeof line, "%d\n", (int)getpid());
    if (n > 0) syscall(SYS_write, fd, line, (size_t)n);
    syscall(SYS_close, fd);
}

ssize_t write(int fd, const void* bytes, size_t size) {
    struct stat st;
    const int ours = out_known && fstat(fd, &st) == 0 && st.st_dev == out_dev && st.st_ino == out_ino;
    if (ours && !failed && taken >= 8192) {
        failed = 1;
        leave_mark();
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = syscall(SYS_write, fd, bytes, size);
    if (ours && n > 0) taken += (size_t)n;
    return n;
}

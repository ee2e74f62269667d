// SPDX-License-Identifier: MIT
#include "platform/log_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_log_file(const char *path, Log_File &file)
{
    file.fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    return file.fd < 0 ? errno : 0;
}

int append_to_log(const Log_File &file, const char *data, std::size_t size)
{
    for (;;) {
        ssize_t written = write(file.fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (std::size_t(written) == size)
            return 0;
        // A cut line would glue onto the next run's first one: it is taken
        // back, unless another writer has appended behind it since.
        struct stat status;
        off_t end = lseek(file.fd, 0, SEEK_CUR);
        if (end >= written && fstat(file.fd, &status) == 0 && status.st_size == end &&
            ftruncate(file.fd, end - written) != 0) {
            // The cut line stays; the error is said all the same.
        }
        return ENOSPC;
    }
}

int close_log_file(Log_File &file)
{
    int fd = file.fd;
    file.fd = -1;
    return fd >= 0 && close(fd) != 0 ? errno : 0;
}

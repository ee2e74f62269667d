// SPDX-License-Identifier: MIT
// Appending on Windows: a handle opened for appending only, whose every
// write goes to the end of the file as it is then, in one piece.
#include "platform/log_file.h"

#include "platform/windows/wide_path.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

int open_log_file(const char *path, Log_File &file)
{
    HANDLE handle = CreateFileW(wide_path(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    file.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (file.fd < 0) {
        CloseHandle(handle);
        return EMFILE;
    }
    return 0;
}

int append_to_log(const Log_File &file, const char *data, std::size_t size)
{
    DWORD written = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
    if (!WriteFile(handle, data, DWORD(size), &written, nullptr))
        return GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return written == size ? 0 : ENOSPC;
}

int close_log_file(Log_File &file)
{
    int fd = file.fd;
    file.fd = -1;
    return fd >= 0 && _close(fd) != 0 ? errno : 0;
}

// SPDX-License-Identifier: MIT
// Input files on Windows. A file that is mapped cannot be replaced there, and
// an output may replace its own input, so inputs are read, never mapped.
#include "platform/input_file.h"

#include "platform/windows/wide_path.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Identity (volume and file index, which st_ino is not on Windows), size and
// last write time of an open file.
bool stamp_handle(HANDLE handle, File_Stamp &stamp)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    // Starts from a blank stamp, so nothing from an earlier use of it remains.
    stamp = File_Stamp{};
    // The directory test is needed as well, because stamp_path can open folders.
    stamp.regular = GetFileType(handle) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    stamp.device = info.dwVolumeSerialNumber;
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301.
    stamp.inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    stamp.size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    uint64_t written = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    // The time counts units of 100 ns, ten million to a second: 25000003 gives 2 s and 300 ns. The
    // seconds run from 1601, not from 1970 as Unix time does.
    stamp.modified_s = int64_t(written / 10000000);
    stamp.modified_ns = int64_t(written % 10000000) * 100;
    return true;
}

} // namespace

bool same_stamp(const File_Stamp &a, const File_Stamp &b)
{
    // A file rewritten in place keeps its device and index, so size and time must be compared too.
    return a.regular == b.regular && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_s == b.modified_s && a.modified_ns == b.modified_ns;
}

bool open_input_file(const char *path, Input_File &file)
{
    std::wstring wide = wide_path(path);
    // Binary mode keeps the runtime from translating line ends and from taking Ctrl-Z as the end
    // of the file. An empty wide path, from an empty or unconvertible one, is not tried.
    file.fd = wide.empty() ? -1 : _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (file.fd < 0)
        return false;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
    // The file can be read without its stamp, so the open still succeeds, with a blank one.
    if (!stamp_handle(handle, file.stamp))
        file.stamp = File_Stamp{};
    return true;
}

bool input_held_by_writer(const char *path)
{
    std::wstring wide = wide_path(path);
    if (wide.empty())
        return false;
    // All sharing is offered here, so a sharing violation can only mean that another handle does
    // not allow reading.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Other failures, such as a missing file, do not count as a writer.
        return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    }
    CloseHandle(handle);
    return false;
}

std::size_t read_input_file(const Input_File &file, unsigned char *dst, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        // _read refuses counts above INT_MAX, so each request is held to 1 GiB.
        unsigned part = unsigned(count - done < (1u << 30) ? count - done : (1u << 30));
        int n = _read(file.fd, dst + done, part);
        // 0 is the end of the file and a negative value an error; both show only as a count
        // shorter than asked.
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    return done;
}

std::size_t read_input_at(const Input_File &file, unsigned char *dst, std::size_t count, uint64_t offset)
{
    // Seek and read are two steps on one file position, so two threads must not use the same
    // descriptor at once.
    if (_lseeki64(file.fd, static_cast<long long>(offset), SEEK_SET) < 0)
        return 0;
    return read_input_file(file, dst, count);
}

void close_input_file(Input_File &file)
{
    if (file.fd >= 0)
        _close(file.fd);
    // Makes a second close do nothing.
    file.fd = -1;
}

bool map_input_file(const Input_File &, std::size_t, Input_Mapping &)
{
    return false;
}

void unmap_input(Input_Mapping &mapping)
{
    // map_input_file never makes a mapping, so there is nothing to release.
    mapping = Input_Mapping{};
}

bool input_mapping_hit(const Input_Mapping &)
{
    return false;
}

bool input_is_mapped(uint64_t, uint64_t)
{
    return false;
}

bool stamp_path(const char *path, File_Stamp &stamp)
{
    std::wstring wide = wide_path(path);
    // Access 0 asks for attributes only, which works even while another handle denies reading.
    // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder.
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool ok = stamp_handle(handle, stamp);
    CloseHandle(handle);
    return ok;
}

bool stamp_link(const char *path, File_Stamp &stamp)
{
    std::wstring wide = wide_path(path);
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, where stamp_path follows it to its
    // target.
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool ok = stamp_handle(handle, stamp);
    CloseHandle(handle);
    return ok;
}

bool latest_link_change(const char *path, int64_t &seconds, int64_t &nanoseconds)
{
    File_Stamp link;
    if (!stamp_link(path, link) || link.regular)
        return false;
    seconds = link.changed_s;
    nanoseconds = link.changed_ns;
    return true;
}

bool file_unchanged(const char *path, const File_Stamp &stamp)
{
    // Without a regular file behind the stamp there is nothing to compare, so it counts as
    // unchanged.
    if (!stamp.regular)
        return true;
    File_Stamp now;
    // A path that can no longer be opened counts as changed.
    return stamp_path(path, now) && same_stamp(now, stamp);
}

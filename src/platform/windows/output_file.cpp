// SPDX-License-Identifier: MIT
// Output files on Windows: a new file under a hidden name beside the target,
// moved over it (MoveFileEx, replacing) once complete.
#include "platform/output_file.h"

#include "platform/hidden_name.h"
#include "platform/input_file.h"
#include "platform/unfinished.h"
#include "platform/windows/wide_path.h"

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// Writes an output to a hidden temporary file and gives it the target's name only when it is
// complete. open_output_file chooses the mode: a device is written directly and in order, anything
// else goes to a new file that write_output_file can fill at any offset. Then commit_output_file
// moves it into place, or discard_output_file deletes it. The temporary name stays registered from
// creation until the file is moved or deleted, so that a termination signal can remove it; an
// empty name means there is nothing to remove.
std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    const char *last = slash > backslash ? slash : backslash;
    // In C:a.txt no separator ends the folder part, but the drive does: the length is 2.
    if (!last && path[0] && path[1] == ':')
        last = path + 1;
    return last ? std::size_t(last - path) + 1 : 0;
}

bool make_hidden_name(const char *target, char *name)
{
    uint64_t entropy = uint64_t(GetCurrentProcessId()) << 32 ^ GetTickCount64();
    return hidden_name_beside(target, directory_length(target), entropy, name, PATH_MAX);
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// All of data written at offset (in order: where the last write ended).
bool write_all(HANDLE handle, const unsigned char *data, std::size_t size, uint64_t offset, bool in_order)
{
    while (size > 0) {
        DWORD part = DWORD(size < (1u << 30) ? size : (1u << 30)), written = 0;
        OVERLAPPED at = {};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        if (!WriteFile(handle, data, part, &written, in_order ? nullptr : &at) || written == 0)
            return false;
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

void remove_temporary(Output_File &file)
{
    if (file.temporary[0]) {
        // Deleted before it is unregistered, so a signal in between still finds the name. The text
        // is cleared last, because the registered pointer leads to it.
        DeleteFileW(wide_path(file.temporary).c_str());
        unregister_unfinished(file.temporary);
        file.temporary[0] = 0;
    }
}

} // namespace

// Nothing is written in place here.
bool open_output_file(const char *path, Output_File &file, In_Place)
{
    // Set before the first return, so that discard_output_file does nothing after a failed open.
    file.fd = -1;
    file.refused_in_place = false;
    file.replaces = false;
    file.temporary[0] = 0;
    std::wstring wide = wide_path(path);
    if (!path[0] || wide.empty() || std::strlen(path) >= PATH_MAX)
        return false;
    std::memcpy(file.target, path, std::strlen(path) + 1);

    // The path as it stands: a device is written directly; a file that may
    // not be written is refused, as it would be when written in place.
    int existing = _wopen(wide.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    // Only a missing file lets the open go on, as it will be created.
    if (existing < 0 && errno != ENOENT)
        return false;
    if (existing >= 0) {
        if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(existing))) != FILE_TYPE_DISK) {
            file.fd = existing;
            file.mode = Output_Mode::direct;
            return true;
        }
        // Must be closed: this handle shares no delete, and the final move could not replace the
        // file while it is open.
        _close(existing);
        file.replaces = true;
    }
    // Only a name already taken is worth another try; other errors end the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!make_hidden_name(file.target, file.temporary))
            break;
        file.fd = _wopen(wide_path(file.temporary).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
        if (file.fd >= 0) {
            SetFileAttributesW(wide_path(file.temporary).c_str(), FILE_ATTRIBUTE_HIDDEN);
            // The registry holds this address, so the Output_File must not move until it is
            // committed or discarded.
            register_unfinished(file.temporary);
            file.mode = Output_Mode::named;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    file.temporary[0] = 0;
    return false;
}

bool reserve_output_file(Output_File &, uint64_t)
{
    return true;
}

bool output_takes_offsets(const Output_File &file)
{
    return file.mode != Output_Mode::direct;
}

bool write_output_file(const Output_File &file, const unsigned char *data, std::size_t size, uint64_t offset)
{
    std::lock_guard<std::mutex> one_at_a_time(file.writing);
    return write_all(handle_of(file.fd), data, size, offset, file.mode == Output_Mode::direct);
}

bool commit_output_file(Output_File &file)
{
    int fd = file.fd;
    // Cleared first, so that a later discard does not close the descriptor again.
    file.fd = -1;
    if (file.mode == Output_Mode::direct)
        return _close(fd) == 0;
    // Over an old file, the new bytes reach the disk before the name does.
    bool ok = !file.replaces || FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    // The close stands before ok in the condition, so it runs even when the flush failed.
    ok = _close(fd) == 0 && ok;
    if (ok) {
        // A move keeps the attributes, so the target would otherwise end up hidden.
        SetFileAttributesW(wide_path(file.temporary).c_str(), FILE_ATTRIBUTE_NORMAL);
        ok = MoveFileExW(wide_path(file.temporary).c_str(), wide_path(file.target).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (ok) {
        unregister_unfinished(file.temporary);
        file.temporary[0] = 0;
        return true;
    }
    remove_temporary(file);
    return false;
}

void discard_output_file(Output_File &file)
{
    if (file.fd >= 0)
        _close(file.fd);
    file.fd = -1;
    remove_temporary(file);
}

namespace {

void delete_name(const char *name)
{
    DeleteFileW(wide_path(name).c_str());
}

} // namespace

// The six question marks match the six characters that make_hidden_name appends; the two must
// change together.
void remove_abandoned_outputs(const char *folder, const char *extension)
{
    // A file a running writer has open cannot be deleted: it shares no delete.
    std::string pattern = std::string(folder) + "\\.*" + extension + hidden_mark + "??????";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide_path(pattern.c_str()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        // Folders and links are passed over even when their names match. cFileName has no folder
        // part, so it is added.
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            DeleteFileW((wide_path(folder) + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void remove_unfinished_outputs()
{
    for_each_unfinished(delete_name);
}

// Removed by the system as it is closed, or as the process ends however.
bool open_scratch_file(const char *path, Scratch_File &file)
{
    file = Scratch_File{};
    char name[PATH_MAX];
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!make_hidden_name(path, name))
            return false;
        HANDLE handle = CreateFileW(wide_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                    nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_EXISTS)
                return false;
            continue;
        }
        file.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
        if (file.fd < 0)
            CloseHandle(handle);
        return file.fd >= 0;
    }
    return false;
}

bool write_descriptor_at(int fd, const unsigned char *data, std::size_t size, uint64_t offset)
{
    return write_all(handle_of(fd), data, size, offset, false);
}

void close_scratch_file(Scratch_File &file)
{
    if (file.fd >= 0)
        _close(file.fd);
    file = Scratch_File{};
}

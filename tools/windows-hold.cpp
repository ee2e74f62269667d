// SPDX-License-Identifier: MIT
// A camera's writer on Windows, for tools/windows-check: copies SOURCE to
// TARGET through a handle opened without sharing, creates MARKER once the
// copy is whole, and keeps the handle for SECONDS more, so that every other
// open of TARGET meets a sharing violation meanwhile.
//
// usage: windows-hold SOURCE TARGET SECONDS MARKER
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: windows-hold SOURCE TARGET SECONDS MARKER\n");
        return 2;
    }
    std::FILE *source = std::fopen(argv[1], "rb");
    if (!source)
        return 1;
    std::vector<char> bytes;
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, source)) > 0;)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(source);

    HANDLE target = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (target == INVALID_HANDLE_VALUE || !WriteFile(target, bytes.data(), DWORD(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        return 1;
    std::FILE *marker = std::fopen(argv[4], "wb");
    if (!marker)
        return 1;
    std::fclose(marker);
    Sleep(DWORD(std::atof(argv[3]) * 1000));
    CloseHandle(target);
    return 0;
}

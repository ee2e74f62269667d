// SPDX-License-Identifier: MIT
// veltra_floor INPUT OUTPUT 16|8 [PIECE]
//
// The least a conversion can cost: the pixel bytes of a Kavio file, from a
// populated mapping, written unchanged into a preallocated output; all of
// them for an output of the 16-bit size, half of them for the 8-bit size.
// It makes no TIFF: it is the benchmark's floor. PIECE, the bytes of each
// write (256 KiB by default, as veltra writes), is for bench/pieces.py.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    long asked = argc == 5 ? std::atol(argv[4]) : long(256) << 10;
    if (argc < 4 || argc > 5 || (std::strcmp(argv[3], "16") != 0 && std::strcmp(argv[3], "8") != 0) || asked <= 0) {
        std::fputs("usage: veltra_floor INPUT OUTPUT 16|8 [PIECE]\n", stderr);
        return 2;
    }
    int in = open(argv[1], O_RDONLY);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0 || status.st_size < 64) {
        std::perror(argv[1]);
        return 1;
    }
    auto size = std::size_t(status.st_size);
    void *mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    // The pixels lie behind the header and the comment, at an offset that
    // need not be aligned, as in a real file.
    auto *data = static_cast<const unsigned char *>(mapping);
    std::size_t start = 64 + std::size_t(data[2] | data[3] << 8);
    std::size_t bytes = size > start ? size - start : 0;
    if (argv[3][0] == '8')
        bytes /= 2;
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || (bytes > 0 && fallocate(out, 0, 0, off_t(bytes)) != 0)) {
        std::perror(argv[2]);
        return 1;
    }
    // 256 KiB at a time, as veltra writes (bench/pieces.py says why).
    const auto piece = std::size_t(asked);
    for (std::size_t at = 0; at < bytes;) {
        ssize_t n = write(out, data + start + at, std::min(bytes - at, piece));
        if (n <= 0) {
            std::perror("write");
            return 1;
        }
        at += std::size_t(n);
    }
    return close(out) == 0 ? 0 : 1;
}

// veltra input output from to bits
//
// Converts one Kavio image file into one TIFF file. Exit statuses are those
// of exit_status.h and are decided here only.
#include "driver/arguments.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"
#include "kavio/kavio_reader.h"

#include <cstdio>

#include <sys/stat.h>

// Whether both paths name one existing file (hard links included).
static bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fputs("usage : veltra input output from to bits", stderr);
        std::fputs("\n", stderr);
        return exit_failure;
    }
    const char *input = argv[1];
    const char *output = argv[2];

    // Writing the output truncates it; were it the input, a mapping of the
    // input would lose its pixels under the conversion.
    Kavio_Frame frame;
    int result = read_kavio_file(input, frame, !same_file(input, output));
    if (result != 0) {
        std::printf("something wrong -- return value is %d", result);
        return exit_read_failure;
    }

    int16_t from = parse_argument(argv[3]);
    int16_t to = parse_argument(argv[4]);
    int16_t bits = parse_argument(argv[5]);
    if (!run_conversion(frame, from, to, bits, output))
        return exit_failure;

    std::printf("Store %s\n", output);
    return exit_stored;
}

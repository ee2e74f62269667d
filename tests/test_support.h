// Helpers shared by the tests: a scratch folder, running the program, and
// reading a TIFF back through libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>

// A fresh folder, removed with everything in it when the test ends.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

struct Run_Result {
    int status;      // the exit status 0..255, or 1000 + signal when killed
    std::string out; // standard output
    std::string err; // standard error
};

struct Run_Limits {
    rlim_t file_size = RLIM_INFINITY;     // RLIMIT_FSIZE, with SIGXFSZ ignored
    rlim_t address_space = RLIM_INFINITY; // RLIMIT_AS
};

// Runs build/veltra with the arguments (after the program name).
Run_Result run_veltra(const std::vector<std::string> &arguments, const Run_Limits &limits = {});

std::string read_text(const std::string &path);
std::vector<unsigned char> read_bytes(const std::string &path);
bool file_exists(const std::string &path);

// A TIFF as libtiff sees it. Any error or warning libtiff reports while
// reading is collected in `problems`.
struct Tiff_Image {
    bool opened = false;
    uint32_t width = 0, height = 0, rows_per_strip = 0;
    uint16_t bits = 0, photometric = 0, compression = 0, samples_per_pixel = 0, planar = 0, fill_order = 0;
    bool big_endian = false;
    bool has_description = false;
    std::string description;
    std::vector<uint64_t> strip_offsets, strip_byte_counts;
    std::vector<uint16_t> samples; // row-major, unpacked from `bits` bits each
    std::string problems;
};

Tiff_Image read_with_libtiff(const std::string &path);

// Names the cases of a parameterised test by their `name` field.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// text with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string &from, const std::string &to);

// Hex text ("4D 4D 00 2A") to bytes.
std::vector<unsigned char> hex_bytes(const std::string &hex);

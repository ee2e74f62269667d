// SPDX-License-Identifier: MIT
// Helpers shared by the tests: a scratch folder, running the program, and
// reading a TIFF back through libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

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

// How the program is started: limits, and standard streams other than pipes.
struct Start_Options {
    rlim_t file_size = RLIM_INFINITY;     // RLIMIT_FSIZE; SIGXFSZ is left at its default
    rlim_t address_space = RLIM_INFINITY; // RLIMIT_AS
    rlim_t stack = 0;                     // RLIMIT_STACK (which places mappings) unless 0
    std::string cgroup;                   // a control group folder to run in, unless empty
    std::string cwd;                      // the working folder, unless empty
    std::vector<int> ignored;             // signals the program starts with ignored
    std::string stdout_path;              // standard output opened on this file instead of a pipe
    bool close_stdin = false, close_stdout = false, close_stderr = false;
    bool unprivileged = false;            // run as the user nobody (when run as root)
};

// A run in progress.
struct Running {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
};

// Starts build/veltra with the arguments (after the program name).
Running start_veltra(const std::vector<std::string> &arguments, const Start_Options &options = {});

// Collects the streams and waits for the end of the run.
Run_Result finish_veltra(Running &running);

Run_Result run_veltra(const std::vector<std::string> &arguments, const Start_Options &options = {});

// Waits until the running program has written at least `bytes` bytes (all
// its writes counted); false when it ended first.
bool wait_until_written(const Running &running, uint64_t bytes);

// How many file descriptors this process has open.
std::size_t open_descriptors();

// Whether the user nobody may enter every folder down to path: a scratch
// folder below a private TMPDIR is out of its reach.
bool reachable_by_nobody(const std::string &path);

// The uid and gid of the user nobody.
uid_t nobody_uid();
gid_t nobody_gid();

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

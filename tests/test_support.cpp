// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

// Runs the built program as a child process under chosen limits, user and streams, and gives tests
// scratch folders and plain readers for what it leaves behind. start_veltra forks and returns the
// child's pid with the read ends of two pipes. finish_veltra must follow it once, to empty the
// pipes and reap the child, and wait_until_written may be called in between. read_with_libtiff
// collects libtiff's messages through a file-wide pointer, so one such read can go on at a time. A
// path counts as reachable when it and each folder above it let others enter.
bool reachable_by_nobody(const std::string &path)
{
    std::string at = path;
    while (!at.empty() && at != "/") {
        struct stat status;
        if (stat(at.c_str(), &status) != 0 || !(status.st_mode & S_IXOTH))
            return false;
        at = at.substr(0, at.find_last_of('/'));
    }
    return true;
}

// As mktemp and Python's tempfile: TMPDIR, else /tmp. As root, a TMPDIR
// the user nobody cannot enter gives way to /tmp, so that the tests run as
// nobody still run (the scratch folder itself stays private until a test
// opens it).
static std::string temporary_base()
{
    // An empty TMPDIR counts as unset. The check for nobody matters only to root, since other
    // users cannot change to nobody anyway.
    const char *base = std::getenv("TMPDIR");
    if (!base || !base[0] || (geteuid() == 0 && !reachable_by_nobody(base)))
        return "/tmp";
    return base;
}

Scratch::Scratch()
{
    std::string name = temporary_base() + "/veltra-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place and makes the folder with mode 0700.
    // Without a folder no test could go on, hence the abort.
    if (!mkdtemp(name.data()))
        std::abort();
    dir_ = name;
}

// The program as the user nobody may run it: the build's own copy may lie
// in a folder only its owner may enter (a checkout in a private home).
static std::string program_for_nobody()
{
    // The copy is made on the first call and shared by all later ones. Its folder is static too,
    // so it stays until the test process exits and is then removed by its destructor.
    static const std::string copy = [] {
        static Scratch folder;
        // mkdtemp's folder is closed to others, so it has to be opened before nobody can reach the
        // program in it.
        chmod(folder.path("").c_str(), 0755);
        std::string path = folder.path("veltra");
        std::filesystem::copy_file(VELTRA_PROGRAM, path);
        chmod(path.c_str(), 0755);
        return path;
    }();
    return copy;
}

Scratch::~Scratch()
{
    std::error_code ignored;
    // The form with an error code does not throw, which a destructor must not do: a folder that
    // cannot be removed is left behind.
    std::filesystem::remove_all(dir_, ignored);
}

std::string read_text(const std::string &path)
{
    // A file that cannot be opened reads as empty. Use file_exists where the difference matters.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> read_bytes(const std::string &path)
{
    std::string text = read_text(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

bool file_exists(const std::string &path)
{
    struct stat status;
    // lstat does not follow links, so a symbolic link with no target still counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

// Reads both pipes to their end, each into its own text.
static void drain(int out_fd, int err_fd, std::string &out, std::string &err)
{
    // Both pipes are watched at once: reading one to its end first could hang, with the child
    // blocked on writing to the other, full one.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *texts[2] = {&out, &err};
    int open_count = 2;
    char chunk[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer is gone may report POLLHUP without POLLIN. It still has to be
            // read, to get the 0 that marks its end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, std::size_t(n));
            } else {
                close(fds[i].fd);
                // poll passes over negative descriptors, so a finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

std::size_t open_descriptors()
{
    // The count takes in ".", ".." and the descriptor opendir itself holds, so compare two counts
    // rather than reading one as a number of files.
    std::size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

uid_t nobody_uid()
{
    struct passwd *user = getpwnam("nobody");
    return user ? user->pw_uid : 65534;
}

gid_t nobody_gid()
{
    struct passwd *user = getpwnam("nobody");
    return user ? user->pw_gid : 65534;
}

Running start_veltra(const std::vector<std::string> &arguments, const Start_Options &options)
{
    // Pipes, not files, take the two streams: a file-size limit does not
    // touch them, and they are read apart since their order is not fixed.
    std::vector<char *> argv;
    std::string program = options.unprivileged && geteuid() == 0 ? program_for_nobody() : VELTRA_PROGRAM;
    argv.push_back(program.data());
    // argv points into program and copies. The copies are complete before the first pointer is
    // taken and must not change until the fork.
    std::vector<std::string> copies = arguments;
    for (auto &argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        std::abort();
    // Looked up before the fork, so that the child needs no search of the user database.
    uid_t uid = nobody_uid();
    gid_t gid = nobody_gid();
    pid_t child = fork();
    if (child == 0) {
        // A run that hangs never outlives its test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int none = open("/dev/null", O_RDONLY);
        // The file is not created, so it must exist. It is opened before the change of folder and
        // of user: a relative path counts from the test's own folder. A step that fails in the
        // child ends it with a status of its own, from 120 to 125.
        int out = options.stdout_path.empty() ? out_pipe[1] : open(options.stdout_path.c_str(), O_WRONLY);
        if (none < 0 || out < 0 || dup2(out, 1) < 0 || dup2(err_pipe[1], 2) < 0 || dup2(none, 0) < 0)
            _exit(120);
        for (int fd : {none, out, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            // The streams now sit at 0 to 2 and must stay. out may be out_pipe[1] itself, and
            // closing it a second time just fails.
            if (fd > 2)
                close(fd);
        }
        // Closed only now, after the streams were set up, so the program starts with no descriptor
        // at that number.
        if (options.close_stdin)
            close(0);
        if (options.close_stdout)
            close(1);
        if (options.close_stderr)
            close(2);
        // Ignored signals stay ignored across execv, so what the test process ignores is undone
        // first. The signals the test asks for come after, or this would cancel them.
        signal(SIGXFSZ, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        for (int ignored : options.ignored)
            signal(ignored, SIG_IGN);
        // Soft and hard limit are the same, so an unprivileged program cannot raise its own. A
        // stack of 0 leaves the inherited limit.
        struct rlimit file_size = {options.file_size, options.file_size};
        struct rlimit address_space = {options.address_space, options.address_space};
        struct rlimit stack = {options.stack, options.stack};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0 || setrlimit(RLIMIT_AS, &address_space) != 0 ||
            (options.stack != 0 && setrlimit(RLIMIT_STACK, &stack) != 0))
            _exit(121);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(125);
        if (!options.cgroup.empty()) {
            std::FILE *procs = std::fopen((options.cgroup + "/cgroup.procs").c_str(), "w");
            // Joined before execv, so the program runs in the group from its start, and before the
            // change of user, while root's rights are still there. fclose is checked because the
            // buffered write may fail only then.
            if (!procs || std::fprintf(procs, "%d\n", int(getpid())) < 0 || std::fclose(procs) != 0)
                _exit(124);
        }
        // The groups go first and the user last: after setuid the process may no longer change the
        // other two.
        if (options.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(123);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the destructors of static objects, which would
        // otherwise remove the test process's copy of the program.
        _exit(122);
    }
    // While the test held a write end itself, drain would never see the end of the pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return Running{child, out_pipe[0], err_pipe[0]};
}

Run_Result finish_veltra(Running &running)
{
    Run_Result result;
    // The pipes are emptied before the wait, since a child blocked on a full pipe would never
    // exit.
    drain(running.out_fd, running.err_fd, result.out, result.err);
    int status = 0;
    waitpid(running.pid, &status, 0);
    // Exit statuses end at 255, so a signal cannot be taken for one: SIGKILL, 9, gives 1009.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    running = Running{};
    return result;
}

Run_Result run_veltra(const std::vector<std::string> &arguments, const Start_Options &options)
{
    Running running = start_veltra(arguments, options);
    return finish_veltra(running);
}

bool wait_until_written(const Running &running, uint64_t bytes)
{
    std::string io = "/proc/" + std::to_string(running.pid) + "/io";
    for (;;) {
        std::ifstream file(io);
        std::string key;
        uint64_t value = 0;
        bool found = false;
        while (file >> key >> value) {
            // wchar counts the bytes handed to write calls, to pipes as well as files, whether or
            // not they have reached the disk.
            if (key == "wchar:") {
                found = true;
                break;
            }
        }
        if (found && value >= bytes)
            return true;
        siginfo_t info = {};
        // WNOWAIT leaves an ended child to be reaped by finish_veltra. With WNOHANG, si_pid stays
        // 0 while it still runs. Once it has ended short of the count, the answer is false.
        if (waitid(P_PID, id_t(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return false;
        usleep(50);
    }
}

// libtiff's handlers take no pointer of the caller's, so this tells collect_problem where to
// write. It is null outside read_with_libtiff.
static std::string *libtiff_problems = nullptr;

static void collect_problem(const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (libtiff_problems)
        *libtiff_problems += std::string(module ? module : "") + ": " + text + "\n";
}

Tiff_Image read_with_libtiff(const std::string &path)
{
    Tiff_Image image;
    libtiff_problems = &image.problems;
    // Set before TIFFOpen, so that the reason a file does not open is collected too.
    TIFFErrorHandler old_error = TIFFSetErrorHandler(collect_problem);
    TIFFErrorHandler old_warning = TIFFSetWarningHandler(collect_problem);
    if (TIFF *tiff = TIFFOpen(path.c_str(), "r")) {
        image.opened = true;
        image.big_endian = TIFFIsBigEndian(tiff);
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
        TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &image.bits);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &image.photometric);
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &image.compression);
        TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &image.samples_per_pixel);
        TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &image.planar);
        TIFFGetField(tiff, TIFFTAG_FILLORDER, &image.fill_order);
        TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &image.rows_per_strip);
        char *description = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description) && description) {
            image.has_description = true;
            // The text, like the strip arrays below, belongs to libtiff and goes with TIFFClose,
            // so it is copied.
            image.description = description;
        }
        uint32_t strips = TIFFNumberOfStrips(tiff);
        uint64_t *offsets = nullptr, *counts = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) && TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts)) {
            image.strip_offsets.assign(offsets, offsets + strips);
            image.strip_byte_counts.assign(counts, counts + strips);
        }
        std::vector<unsigned char> line(std::size_t(TIFFScanlineSize(tiff)));
        for (uint32_t y = 0; y < image.height; ++y) {
            // A row that fails ends the reading. samples then holds fewer than width * height
            // values.
            if (TIFFReadScanline(tiff, line.data(), y, 0) < 0)
                break;
            // libtiff hands 16-bit samples over in host order, others as
            // stored: MSB-first bits, unpacked apart from the writer's code.
            for (uint32_t x = 0; x < image.width && image.bits == 16; ++x) {
                uint16_t value;
                std::memcpy(&value, line.data() + 2 * x, 2);
                image.samples.push_back(value);
            }
            for (uint32_t x = 0; x < image.width && image.bits != 16; ++x) {
                uint16_t value = 0;
                for (uint32_t b = 0; b < image.bits; ++b) {
                    // Bits are taken one by one from the row's start. At 12 bits the bytes 12 34
                    // 56 give 123 and 456 in hex: sample 1 starts at bit 12, the low half of byte
                    // 1.
                    uint64_t bit = uint64_t(x) * image.bits + b;
                    value = uint16_t(value << 1 | ((line[bit / 8] >> (7 - bit % 8)) & 1));
                }
                image.samples.push_back(value);
            }
        }
        TIFFClose(tiff);
    }
    TIFFSetErrorHandler(old_error);
    TIFFSetWarningHandler(old_warning);
    libtiff_problems = nullptr;
    return image;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so "a" to "aa" ends. from must not be empty, as
    // it would be found without end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::vector<unsigned char> hex_bytes(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    std::istringstream words(hex);
    std::string word;
    // Words are parted by white space: "78 9c" gives two bytes. A word that does not start as a
    // hex number makes stoul throw.
    while (words >> word)
        bytes.push_back(static_cast<unsigned char>(std::stoul(word, nullptr, 16)));
    return bytes;
}

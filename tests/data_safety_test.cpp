// SPDX-License-Identifier: MIT
// Nothing lost, whatever happens during a run: the program killed, the disk
// full, the input changed by another process, many runs into one name,
// tight memory limits, a standard stream that cannot be written. Every case
// is a real fault met by the program as a user runs it.
#include "kavio_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a Kavio file of width x height pixels that differ from seed to seed.
// The comment's odd length puts the pixels at an odd offset, as in many
// real files.
std::string write_image(const std::string &path, int16_t width, int16_t height, uint32_t seed = 1)
{
    Kavio_Fixture f;
    f.width = width;
    f.height = height;
    f.comment = "safety!";
    f.pixels.resize(std::size_t(width) * std::size_t(height));
    for (std::size_t i = 0; i < f.pixels.size(); ++i)
        f.pixels[i] = uint16_t(((i + seed) * 2654435761u >> 7) % 16000 + seed % 300);
    EXPECT_TRUE(write_file(path, kavio_file_bytes(f)));
    return path;
}

// The names in a folder, sorted, hidden ones included.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<unsigned char> text_bytes(const std::string &text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// input, output, then from, to and bits.
std::vector<std::string> arguments_of(const std::string &input, const std::string &output,
                                      const std::vector<std::string> &window)
{
    std::vector<std::string> arguments = {input, output};
    arguments.insert(arguments.end(), window.begin(), window.end());
    return arguments;
}

// The TIFF that an undisturbed run makes of input, kept in a folder of its own.
std::vector<unsigned char> reference_output(const std::string &input, const std::vector<std::string> &window)
{
    Scratch elsewhere;
    std::string output = elsewhere.path("reference.tif");
    Run_Result run = run_veltra(arguments_of(input, output, window));
    EXPECT_EQ(run.status, 0) << run.err;
    return read_bytes(output);
}

mode_t mode_of(const std::string &path)
{
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status.st_mode;
}

// A file system mounted for one test, and unmounted after it.
class Mount {
public:
    Mount(const std::string &dir, const std::string &command) : dir_(dir)
    {
        mkdir(dir.c_str(), 0755);
        mounted_ = geteuid() == 0 && std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~Mount()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_;
};

// A FUSE mount of a fresh folder: a file system without unnamed files.
std::string bindfs_command(const Scratch &scratch)
{
    mkdir(scratch.path("backing").c_str(), 0755);
    return "bindfs '" + scratch.path("backing") + "' '" + scratch.path("fuse") + "'";
}

const char *const no_bindfs = "bindfs cannot mount here (needs root, /dev/fuse and the bindfs package)";

// A small tmpfs: a disk that is really full.
std::string tmpfs_command(const std::string &dir, const char *size)
{
    return "mount -t tmpfs -o size=" + std::string(size) + " veltra-test '" + dir + "'";
}

// --- Replacing an existing output ---

TEST(Replacement, KeepsModeOwnerAndOtherHardLinks)
{
    bool root = geteuid() == 0;
    // Another owner and group; the run's own owner with another group.
    const std::pair<uid_t, gid_t> owners[] = {{nobody_uid(), nobody_gid()}, {geteuid(), nobody_gid()}};
    for (const auto &[uid, gid] : owners) {
        SCOPED_TRACE(testing::Message() << "owner " << uid << ", group " << gid);
        Scratch scratch;
        std::string input = write_image(scratch.path("in.kav"), 40, 30);
        std::string output = scratch.path("out.tif"), other = scratch.path("other.tif");
        ASSERT_TRUE(write_file(output, text_bytes("old bytes")));
        ASSERT_EQ(link(output.c_str(), other.c_str()), 0);
        ASSERT_EQ(chmod(output.c_str(), 0640), 0);
        if (root) {
            ASSERT_EQ(chown(output.c_str(), uid, gid), 0);
        }

        Run_Result run = run_veltra({input, output, "0", "0", "16"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_bytes(output), reference_output(input, {"0", "0", "16"}));
        EXPECT_EQ(read_text(other), "old bytes");
        struct stat status;
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_nlink, 1u);
        if (root) {
            EXPECT_EQ(status.st_uid, uid);
            EXPECT_EQ(status.st_gid, gid);
        }
        EXPECT_EQ(entries(scratch.path("")), (std::vector<std::string>{"in.kav", "other.tif", "out.tif"}));
    }
}

// A replacement reaches the old file's name only once its own blocks are on
// the disk: a crash in between leaves the old file or the new one whole. The
// order of the calls shows it.
TEST(Replacement, NewBlocksAreWrittenBeforeTheRename)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 300, 200);
    std::string output = scratch.path("out.tif"), trace = scratch.path("trace");
    ASSERT_TRUE(write_file(output, text_bytes("old bytes")));
    // LeakSanitizer cannot run under ptrace: a sanitized build's leaks are
    // looked for by every other test.
    std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -o '" + trace +
                          "' -e trace=fsync,fdatasync,sync_file_range,rename,renameat,renameat2 '" VELTRA_PROGRAM "' '" +
                          input + "' '" + output + "' 0 0 16 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string calls = read_text(trace);
    std::size_t rename = calls.find("rename");
    ASSERT_NE(rename, std::string::npos) << calls;
    std::string before = calls.substr(0, rename);
    bool waited = before.find("fsync(") != std::string::npos || before.find("fdatasync(") != std::string::npos ||
                  (before.find(", 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE|SYNC_FILE_RANGE_WRITE|SYNC_FILE_RANGE_WAIT_AFTER)") !=
                   std::string::npos);
    EXPECT_TRUE(waited) << calls;
    EXPECT_EQ(read_bytes(output), reference_output(input, {"0", "0", "16"}));
}

TEST(Replacement, NewOutputTakesTheUmask)
{
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 4, 3), output = scratch.path("out.tif");
    mode_t old_mask = umask(022);
    Run_Result run = run_veltra({input, output, "-1", "0", "8"});
    umask(old_mask);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode_of(output) & 07777, 0644u);
}

struct Link_Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links; // link, its text ({S}: the folder); the first is the output
    std::string target;                                       // the file finally named
    bool target_exists;
};

void PrintTo(const Link_Case &c, std::ostream *os)
{
    *os << c.name;
}

class SymbolicLink : public testing::TestWithParam<Link_Case> {};

TEST_P(SymbolicLink, StaysALinkAndItsTargetIsReplaced)
{
    const Link_Case &c = GetParam();
    Scratch scratch;
    ASSERT_EQ(mkdir(scratch.path("sub").c_str(), 0755), 0);
    std::string input = write_image(scratch.path("in.kav"), 30, 20);
    auto text_of = [&](const std::string &text) { return replace_all(text, "{S}", scratch.path("")); };
    for (const auto &[link, text] : c.links)
        ASSERT_EQ(symlink(text_of(text).c_str(), scratch.path(link).c_str()), 0);
    if (c.target_exists) {
        // A second hard link shows that the target was replaced, not rewritten.
        ASSERT_TRUE(write_file(scratch.path(c.target), text_bytes("old")));
        ASSERT_EQ(link(scratch.path(c.target).c_str(), scratch.path("kept.tif").c_str()), 0);
    }
    // The output as a user often names it: relative to the working folder.
    Start_Options in_folder;
    in_folder.cwd = scratch.path("");
    Run_Result run = run_veltra({input, c.links[0].first, "0", "0", "16"}, in_folder);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto &[link, text] : c.links) {
        EXPECT_TRUE(S_ISLNK(mode_of(scratch.path(link)))) << link;
        char stored[4096] = {};
        EXPECT_GT(readlink(scratch.path(link).c_str(), stored, sizeof stored - 1), 0);
        EXPECT_EQ(std::string(stored), text_of(text));
    }
    EXPECT_TRUE(S_ISREG(mode_of(scratch.path(c.target))));
    EXPECT_EQ(read_bytes(scratch.path(c.target)), reference_output(input, {"0", "0", "16"}));
    if (c.target_exists) {
        EXPECT_EQ(read_text(scratch.path("kept.tif")), "old");
    }
    for (const std::string &folder : {scratch.path(""), scratch.path("sub")}) {
        for (const std::string &name : entries(folder))
            EXPECT_NE(name[0], '.') << "left in " << folder << ": " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SymbolicLink,
    testing::Values(Link_Case{"ToAFile", {{"out.tif", "sub/target.tif"}}, "sub/target.tif", true},
                    Link_Case{"Dangling", {{"out.tif", "sub/new.tif"}}, "sub/new.tif", false},
                    Link_Case{"RelativeToItsOwnFolder", {{"sub/out.tif", "../target.tif"}}, "target.tif", true},
                    Link_Case{"ChainOfTwo", {{"out.tif", "sub/middle"}, {"sub/middle", "end.tif"}}, "sub/end.tif", true},
                    Link_Case{"AbsoluteText", {{"out.tif", "{S}/sub/target.tif"}}, "sub/target.tif", true}),
    case_name<Link_Case>);

// Bare names in the working folder, one as long as a name may be: the new
// file's hidden name is cut to fit.
TEST(Replacement, BareNamesInTheWorkingFolder)
{
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 30, 20);
    Start_Options in_folder;
    in_folder.cwd = scratch.path("");
    for (const std::string &name : {std::string("plain.tif"), std::string(251, 'n') + ".tif"}) {
        ASSERT_TRUE(write_file(scratch.path(name), text_bytes("old")));
        Run_Result run = run_veltra({input, name, "0", "0", "16"}, in_folder);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_bytes(scratch.path(name)), reference_output(input, {"0", "0", "16"}));
        std::vector<std::string> names = entries(scratch.path(""));
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string &n) { return n[0] == '.'; }), 0);
    }
}

// /dev/stdout on a file: a link the kernel makes up, which names no path to
// rename over. The file is written where it is (and the report lands in it
// too, which is why the manual warns against it).
TEST(Replacement, MadeUpLinkWrittenInPlace)
{
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 30, 20), file = scratch.path("shell.out");
    ASSERT_TRUE(write_file(file, {}));
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    Start_Options to_file;
    to_file.stdout_path = file;
    Run_Result run = run_veltra({input, "/dev/stdout", "0", "0", "16"}, to_file);
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(std::size_t(after.st_size), reference_output(input, {"0", "0", "16"}).size());
    EXPECT_EQ(entries(scratch.path("")), (std::vector<std::string>{"in.kav", "shell.out"}));
}

// Where no new file may be made, an existing output can only be written in
// place; the input itself never is, since that would destroy it.
TEST(Replacement, InPlaceWhereTheFolderRefusesNewFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set up a folder that only the user nobody is refused";
    Scratch scratch;
    std::string folder = scratch.path("locked");
    ASSERT_EQ(chmod(scratch.path("").c_str(), 0755), 0);
    if (geteuid() == 0 && !reachable_by_nobody(scratch.path("")))
        GTEST_SKIP() << "the user nobody cannot reach " << scratch.path("") << " (no folder here that all may enter)";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string input = write_image(folder + "/in.kav", 30, 20), output = folder + "/out.tif";
    // Longer than the new file: its whole content is compared after.
    ASSERT_TRUE(write_file(output, std::vector<unsigned char>(100000, 0xEE)));
    ASSERT_EQ(chown(output.c_str(), nobody_uid(), nobody_gid()), 0);
    ASSERT_EQ(chown(input.c_str(), nobody_uid(), nobody_gid()), 0);
    std::vector<unsigned char> input_bytes = read_bytes(input);
    Start_Options as_nobody;
    as_nobody.unprivileged = true;

    Run_Result run = run_veltra({input, output, "0", "0", "16"}, as_nobody);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_bytes(output), reference_output(input, {"0", "0", "16"}));

    Run_Result over_input = run_veltra({input, input, "0", "0", "16"}, as_nobody);
    EXPECT_EQ(over_input.status, 1);
    EXPECT_EQ(over_input.err, input + " : file not stored.\n");
    EXPECT_EQ(read_bytes(input), input_bytes);

    Run_Result new_file = run_veltra({input, folder + "/new.tif", "0", "0", "16"}, as_nobody);
    EXPECT_EQ(new_file.status, 1);
    EXPECT_EQ(new_file.err, folder + "/new.tif : file not stored.\n");
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"in.kav", "out.tif"}));

    // In a folder of its own, the user nobody replaces a file by renaming:
    // another hard link to the old file keeps the old bytes.
    std::string own = scratch.path("own"), replaced = own + "/replaced.tif";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), nobody_uid(), nobody_gid()), 0);
    ASSERT_TRUE(write_file(replaced, text_bytes("old")));
    ASSERT_EQ(chown(replaced.c_str(), nobody_uid(), nobody_gid()), 0);
    ASSERT_EQ(link(replaced.c_str(), (own + "/other.tif").c_str()), 0);
    Run_Result by_rename = run_veltra({input, replaced, "0", "0", "16"}, as_nobody);
    EXPECT_EQ(by_rename.status, 0) << by_rename.err;
    EXPECT_EQ(read_text(own + "/other.tif"), "old");

    // In a sticky folder, another user's file that nobody may write but not
    // rename over.
    std::string sticky = scratch.path("sticky"), shared = sticky + "/shared.tif";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_TRUE(write_file(shared, text_bytes("old")));
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    Run_Result in_sticky = run_veltra({input, shared, "0", "0", "16"}, as_nobody);
    EXPECT_EQ(in_sticky.status, 0) << in_sticky.err;
    EXPECT_EQ(read_bytes(shared), reference_output(input, {"0", "0", "16"}));
    EXPECT_EQ(entries(sticky), std::vector<std::string>{"shared.tif"});

    // Root may rename over anyone's file there, and so does.
    ASSERT_EQ(chown(shared.c_str(), nobody_uid(), nobody_gid()), 0);
    ASSERT_EQ(link(shared.c_str(), (sticky + "/other.tif").c_str()), 0);
    Run_Result as_root = run_veltra({input, shared, "-1", "0", "8"});
    EXPECT_EQ(as_root.status, 0) << as_root.err;
    EXPECT_EQ(read_bytes(sticky + "/other.tif"), reference_output(input, {"0", "0", "16"}));
    EXPECT_EQ(read_bytes(shared), reference_output(input, {"-1", "0", "8"}));
}

// --- Killed during a run ---

struct Kill_Case {
    const char *name;
    int signal_number;
    uint64_t written; // bytes the run has written when the signal comes
};

void PrintTo(const Kill_Case &c, std::ostream *os)
{
    *os << c.name;
}

// The old output as it was, or the complete new one, and nothing else in the
// folder. 4096 x 4096 at 16 bits: 32 MiB.
void expect_old_or_new_after_kill(const std::string &folder, const Kill_Case &c, bool hidden_file_may_stay)
{
#ifdef VELTRA_SANITIZED
    if (c.signal_number == SIGBUS)
        GTEST_SKIP() << "under the sanitizers their own handler takes a sent SIGBUS and ends the run with status 1";
#endif
    std::string input = write_image(folder + "/in.kav", 4096, 4096), output = folder + "/out.tif";
    std::vector<unsigned char> expected = reference_output(input, {"0", "0", "16"});
    ASSERT_TRUE(write_file(output, text_bytes("old output")));
    Running running = start_veltra({input, output, "0", "0", "16"});
    bool in_time = wait_until_written(running, c.written);
    kill(running.pid, c.signal_number);
    Run_Result run = finish_veltra(running);
    std::vector<unsigned char> left = read_bytes(output);
    // Sent within the last MiB, the signal may land once the run is done.
    bool may_have_finished = !in_time || c.written + (uint64_t(1) << 20) >= expected.size();
    EXPECT_TRUE(run.status == 1000 + c.signal_number || (may_have_finished && run.status == 0 && left == expected))
        << run.status;
    EXPECT_TRUE(left == text_bytes("old output") || left == expected) << left.size() << " bytes left";
    std::vector<std::string> names = entries(folder);
    // Nothing catches SIGKILL: landing between the complete file's link
    // under its hidden name and its rename over the old output (a moment
    // under load), it leaves that name, holding the whole new file.
    bool between_link_and_rename = c.signal_number == SIGKILL && names.size() == 3 && names[0][0] == '.' &&
                                   read_bytes(folder + "/" + names[0]) == expected;
    if ((hidden_file_may_stay || between_link_and_rename) && names.size() == 3 && names[0][0] == '.')
        names.erase(names.begin());
    EXPECT_EQ(names, (std::vector<std::string>{"in.kav", "out.tif"}));
}

class Killed : public testing::TestWithParam<Kill_Case> {};

TEST_P(Killed, LeavesTheOldOutputOrTheNewOne)
{
    Scratch scratch;
    expect_old_or_new_after_kill(scratch.path(""), GetParam(), false);
}

const auto kill_cases = testing::Values(
    Kill_Case{"TermAtStart", SIGTERM, 0}, Kill_Case{"TermAfter1MiB", SIGTERM, 1 << 20},
    Kill_Case{"IntAtHalf", SIGINT, 16 << 20}, Kill_Case{"HupNearTheEnd", SIGHUP, (32 << 20) - 4096},
    Kill_Case{"KillAfter1MiB", SIGKILL, 1 << 20}, Kill_Case{"KillAtHalf", SIGKILL, 16 << 20},
    Kill_Case{"KillNearTheEnd", SIGKILL, (32 << 20) - 4096},
    // A SIGBUS sent, not raised by a shrinking input, still ends the run.
    Kill_Case{"BusSentAfter1MiB", SIGBUS, 1 << 20});

INSTANTIATE_TEST_SUITE_P(Moments, Killed, kill_cases, case_name<Kill_Case>);

// A signal ignored by whoever started the run (as nohup does for SIGHUP)
// stays ignored: the run goes on to the complete file.
TEST(KilledIgnored, TerminationSignalsIgnoredByTheCaller)
{
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 4096, 4096), output = scratch.path("out.tif");
    Start_Options nohup;
    nohup.ignored = {SIGHUP, SIGTERM};
    Running running = start_veltra({input, output, "0", "0", "16"}, nohup);
    wait_until_written(running, 1 << 20);
    kill(running.pid, SIGHUP);
    kill(running.pid, SIGTERM);
    Run_Result run = finish_veltra(running);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_bytes(output), reference_output(input, {"0", "0", "16"}));
}

// On a file system without unnamed files (a FUSE mount), the new file has a
// hidden name until it is complete: a termination signal removes it. Only
// SIGKILL, which nothing can catch, and a crash (SIGBUS) may leave it behind.
class KilledWithoutUnnamedFiles : public testing::TestWithParam<Kill_Case> {};

TEST_P(KilledWithoutUnnamedFiles, LeavesTheOldOutputOrTheNewOne)
{
    Scratch scratch;
    Mount fuse(scratch.path("fuse"), bindfs_command(scratch));
    if (!fuse.mounted())
        GTEST_SKIP() << no_bindfs;
    int signal_number = GetParam().signal_number;
    expect_old_or_new_after_kill(scratch.path("fuse"), GetParam(), signal_number == SIGKILL || signal_number == SIGBUS);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledWithoutUnnamedFiles, kill_cases, case_name<Kill_Case>);

TEST(WithoutUnnamedFiles, StoresUnderTheNameAndKeepsTheMode)
{
    Scratch scratch;
    Mount fuse(scratch.path("fuse"), bindfs_command(scratch));
    if (!fuse.mounted())
        GTEST_SKIP() << no_bindfs;
    std::string input = write_image(scratch.path("in.kav"), 50, 40), output = scratch.path("fuse/out.tif");
    std::string fresh = scratch.path("fuse/fresh.tif");
    ASSERT_TRUE(write_file(output, text_bytes("old")));
    ASSERT_EQ(chmod(output.c_str(), 0600), 0);
    Run_Result run = run_veltra({input, output, "-1", "0", "8"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_bytes(output), reference_output(input, {"-1", "0", "8"}));
    EXPECT_EQ(mode_of(output) & 07777, 0600u);
    // A failure removes the hidden file and keeps the old output.
    Start_Options cut_short;
    cut_short.file_size = 1000;
    Run_Result failed = run_veltra({input, output, "0", "0", "16"}, cut_short);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read_bytes(output), reference_output(input, {"-1", "0", "8"}));
    EXPECT_EQ(entries(scratch.path("fuse")), std::vector<std::string>{"out.tif"});
    mode_t old_mask = umask(022);
    Run_Result new_file = run_veltra({input, fresh, "-1", "0", "8"});
    umask(old_mask);
    EXPECT_EQ(new_file.status, 0) << new_file.err;
    EXPECT_EQ(mode_of(fresh) & 07777, 0644u);
    EXPECT_EQ(entries(scratch.path("fuse")), (std::vector<std::string>{"fresh.tif", "out.tif"}));
}

// --- The input changed by another process during the run ---

enum class Change { truncate, rewrite, replace, replace_keeping_times };

struct Change_Case {
    const char *name;
    Change change;
    std::vector<std::string> window;
};

void PrintTo(const Change_Case &c, std::ostream *os)
{
    *os << c.name;
}

class InputChanged : public testing::TestWithParam<Change_Case> {};

// The run is stopped once it has written its first MiB, the input changed,
// and the run let go on: it must say so, store nothing and keep the old
// output, never die of a SIGBUS or store a mix.
TEST_P(InputChanged, NothingStoredAndTheOldOutputKept)
{
    const Change_Case &c = GetParam();
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 4096, 4096), output = scratch.path("out.tif");
    ASSERT_TRUE(write_file(output, text_bytes("old output")));
    Running running = start_veltra(arguments_of(input, output, c.window));
    ASSERT_TRUE(wait_until_written(running, 1 << 20)) << "the run ended before it could be stopped";
    kill(running.pid, SIGSTOP);
    switch (c.change) {
    case Change::truncate:
        ASSERT_EQ(truncate(input.c_str(), 64 + 7 + 2 * 4096 * 10), 0);
        break;
    case Change::rewrite: {
        // The same size, other pixels, written where the old ones were.
        int fd = open(input.c_str(), O_WRONLY);
        std::vector<unsigned char> zeros(8 << 20, 0);
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 16 << 20), ssize_t(zeros.size()));
        close(fd);
        break;
    }
    case Change::replace:
        write_image(scratch.path("other.kav"), 4096, 4096, 7);
        ASSERT_EQ(rename(scratch.path("other.kav").c_str(), input.c_str()), 0);
        break;
    case Change::replace_keeping_times: {
        // As `cp -p` and rsync leave it: same size, same modification time.
        struct stat old_status;
        ASSERT_EQ(stat(input.c_str(), &old_status), 0);
        write_image(scratch.path("other.kav"), 4096, 4096, 7);
        struct timespec times[2] = {old_status.st_atim, old_status.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, scratch.path("other.kav").c_str(), times, 0), 0);
        ASSERT_EQ(rename(scratch.path("other.kav").c_str(), input.c_str()), 0);
        break;
    }
    }
    kill(running.pid, SIGCONT);
    Run_Result run = finish_veltra(running);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, input + " : input changed during conversion.\n" + output + " : file not stored.\n");
    EXPECT_EQ(read_text(output), "old output");
    EXPECT_EQ(entries(scratch.path("")), (std::vector<std::string>{"in.kav", "out.tif"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputChanged,
    testing::Values(Change_Case{"Truncated16", Change::truncate, {"0", "0", "16"}},
                    Change_Case{"Truncated8", Change::truncate, {"-1", "0", "8"}},
                    Change_Case{"TruncatedFrom1", Change::truncate, {"1", "0", "16"}},
                    Change_Case{"RewrittenInPlace", Change::rewrite, {"-1", "0", "8"}},
                    Change_Case{"Replaced", Change::replace, {"0", "0", "16"}},
                    Change_Case{"ReplacedKeepingTimes", Change::replace_keeping_times, {"-1", "0", "8"}}),
    case_name<Change_Case>);

// A device output cannot be taken back, but the run still fails. With
// standard error closed when it starts, the message must still not go into
// the output (which would otherwise take descriptor 2).
TEST(InputChangedDevice, TruncatedWhileWritingToAPipe)
{
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 2048, 2048), fifo = scratch.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool streams_closed : {false, true}) {
        Start_Options options;
        options.close_stderr = streams_closed;
        Running running = start_veltra({input, fifo, "-1", "0", "8"}, options);
        int fd = open(fifo.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The run cannot be more than a pipe and a block ahead of this reader.
        std::vector<unsigned char> chunk(1 << 16);
        std::string received;
        ssize_t n = read(fd, chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(truncate(input.c_str(), 4096), 0);
        for (; n > 0; n = read(fd, chunk.data(), chunk.size()))
            received.append(reinterpret_cast<const char *>(chunk.data()), std::size_t(n));
        close(fd);
        Run_Result run = finish_veltra(running);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, streams_closed ? "" : input + " : input changed during conversion.\n" + fifo + " : file not stored.\n");
        EXPECT_EQ(received.find("input changed"), std::string::npos);
        write_image(input, 2048, 2048);
    }
}

// --- A full disk ---

struct Full_Case {
    const char *name;
    bool existing;     // an old output of 600 KiB is there
    bool through_link; // the output is a link to the file
    bool over_input;   // the output is the input itself, on the full disk
};

void PrintTo(const Full_Case &c, std::ostream *os)
{
    *os << c.name;
}

class FullTmpfs : public testing::TestWithParam<Full_Case> {};

// A 1 MiB tmpfs, and a 600 x 500 image (600 KB at 16 bits): the new file and
// an old one of 600 KiB do not both fit.
TEST_P(FullTmpfs, OldBytesKeptAndNothingLeft)
{
    const Full_Case &c = GetParam();
    Scratch scratch;
    std::string disk = scratch.path("disk");
    Mount tmpfs(disk, tmpfs_command(disk, "1m"));
    if (!tmpfs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    std::string input = write_image((c.over_input ? disk : scratch.path("")) + "/in.kav", 600, 500);
    std::string target = c.over_input ? input : disk + "/out.tif";
    std::vector<unsigned char> old = c.over_input ? read_bytes(input) : std::vector<unsigned char>(600 << 10, 0xA5);
    if (!c.over_input) {
        // The old output, or a file as large that fills the disk as well.
        ASSERT_TRUE(write_file(c.existing ? target : disk + "/filler", old));
    }
    std::string output = target;
    if (c.through_link) {
        output = disk + "/link.tif";
        ASSERT_EQ(symlink("out.tif", output.c_str()), 0);
    }
    std::vector<std::string> before = entries(disk);

    Run_Result run = run_veltra({input, output, "0", "0", "16"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, output + " : file not stored.\n");
    EXPECT_EQ(entries(disk), before);
    if (c.existing || c.over_input) {
        EXPECT_EQ(read_bytes(target), old);
    }
    if (c.through_link) {
        EXPECT_TRUE(S_ISLNK(mode_of(output)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FullTmpfs,
                         testing::Values(Full_Case{"NewOutput", false, false, false},
                                         Full_Case{"OverAnOldOutput", true, false, false},
                                         Full_Case{"ThroughALink", true, true, false},
                                         Full_Case{"OverTheInput", false, false, true}),
                         case_name<Full_Case>);

// Where the file system cannot reserve blocks (a FUSE mount), a full disk
// shows only in a write, which may be any writer's at any offset: the run
// still fails whole, and the hidden file goes. 2900 x 2900 is written by
// several writers at both depths; the 16-bit file ends at 16843394 (strips
// from 44 to 16820044), the 8-bit one at 8421814.
struct Unreserved_Case {
    const char *name;
    const char *bits;
    rlim_t limit;    // a file size limit, or 0 for a disk of 4 MiB that fills
};

void PrintTo(const Unreserved_Case &c, std::ostream *os)
{
    *os << c.name;
}

class FullWithoutReservation : public testing::TestWithParam<Unreserved_Case> {};

TEST_P(FullWithoutReservation, NothingStoredAndNothingLeft)
{
    const Unreserved_Case &c = GetParam();
    Scratch scratch;
    std::string backing = scratch.path("backing");
    mkdir(backing.c_str(), 0755);
    Mount disk(backing, tmpfs_command(backing, c.limit > 0 ? "64m" : "4m"));
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    Mount fuse(scratch.path("fuse"), bindfs_command(scratch));
    if (!fuse.mounted())
        GTEST_SKIP() << no_bindfs;
    std::string input = write_image(scratch.path("in.kav"), 2900, 2900), output = scratch.path("fuse/out.tif");
    ASSERT_TRUE(write_file(output, text_bytes("old")));
    Start_Options options;
    options.file_size = c.limit > 0 ? c.limit : RLIM_INFINITY;
    Run_Result run = run_veltra({input, output, "0", "0", c.bits}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, output + " : file not stored.\n");
    EXPECT_EQ(read_text(output), "old");
    EXPECT_EQ(entries(scratch.path("fuse")), std::vector<std::string>{"out.tif"});
}

INSTANTIATE_TEST_SUITE_P(Table, FullWithoutReservation,
                         testing::Values(Unreserved_Case{"DiskFull16", "16", 0}, Unreserved_Case{"DiskFull8", "8", 0},
                                         Unreserved_Case{"Header16", "16", 4},
                                         Unreserved_Case{"FirstBlock16", "16", 600000},
                                         Unreserved_Case{"MidStrips16", "16", 9000000},
                                         Unreserved_Case{"StripArrays16", "16", 16820044},
                                         Unreserved_Case{"LastByte16", "16", 16843393},
                                         Unreserved_Case{"MidStrips8", "8", 5000000},
                                         Unreserved_Case{"LastByte8", "8", 8421813}),
                         case_name<Unreserved_Case>);

// --- Many runs into one name ---

TEST(Concurrent, TheLastCompleteFileWinsAndFailuresTouchNothingElse)
{
    Scratch scratch;
    ASSERT_EQ(mkdir(scratch.path("out").c_str(), 0755), 0);
    std::string output = scratch.path("out/one.tif");
    constexpr int runs = 20;
    std::vector<std::string> inputs;
    std::vector<std::vector<unsigned char>> expected;
    for (int i = 0; i < runs; ++i) {
        inputs.push_back(write_image(scratch.path("in" + std::to_string(i) + ".kav"), 700, 600, uint32_t(i + 1)));
        expected.push_back(reference_output(inputs.back(), {"0", "0", "16"}));
    }
    // Every third run fails: its file is cut short by a file-size limit.
    std::vector<Running> running;
    for (int i = 0; i < runs; ++i) {
        Start_Options options;
        if (i % 3 == 2)
            options.file_size = 100000;
        running.push_back(start_veltra({inputs[std::size_t(i)], output, "0", "0", "16"}, options));
    }
    for (int i = 0; i < runs; ++i) {
        Run_Result run = finish_veltra(running[std::size_t(i)]);
        if (i % 3 == 2) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, output + " : file not stored.\n");
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("Store " + output + "\n"), std::string::npos);
        }
    }
    std::vector<unsigned char> left = read_bytes(output);
    int matches = 0;
    for (int i = 0; i < runs; ++i)
        matches += i % 3 != 2 && left == expected[std::size_t(i)];
    EXPECT_EQ(matches, 1) << "the output is no run's complete file";
    EXPECT_EQ(entries(scratch.path("out")), std::vector<std::string>{"one.tif"});
}

// --- Memory limits ---

struct Limit_Case {
    const char *name;
    rlim_t stack;
    std::vector<std::string> window;
};

void PrintTo(const Limit_Case &c, std::ostream *os)
{
    *os << c.name;
}

class AddressSpace : public testing::TestWithParam<Limit_Case> {};

// The kinds of outcome a run under a memory limit may have.
enum Outcome { not_loaded, read_failed, not_stored_for_memory, stored, anything_else };

struct Limit_Run {
    std::vector<std::string> arguments;
    std::string input, output, report, whole_out;
    std::vector<unsigned char> expected;
    rlim_t stack;
};

Outcome outcome_at(const Limit_Run &r, rlim_t limit)
{
    EXPECT_TRUE(write_file(r.output, text_bytes("old")));
    Start_Options options;
    options.address_space = limit;
    options.stack = r.stack;
    Run_Result run = run_veltra(r.arguments, options);
    Outcome kind = anything_else;
    bool memory_message = run.err == r.output + " : TIFF work memory allocation error.\n" ||
                          run.err == "cell memory allocation error (1).\n" ||
                          run.err == "cell memory allocation error (2).\n";
    if (run.status == 127 && run.out.empty()) // the dynamic loader gave up: the program never ran
        kind = not_loaded;
    else if (run.status == 255 && run.out == "something wrong -- return value is -12" &&
             (run.err == "Cannot allocate memory (Kavio_Frame.pixels)\nFile name = " + r.input + "\n" ||
              run.err == "Connot allocate memory (Kavio_Header.comment)\nFile name = " + r.input + "\n"))
        kind = read_failed;
    else if (run.status == 1 && run.out == r.report && memory_message)
        kind = not_stored_for_memory;
    else if (run.status == 0 && run.out == r.whole_out && run.err.empty() && read_bytes(r.output) == r.expected)
        kind = stored;
    if (kind != stored) {
        EXPECT_EQ(read_text(r.output), "old") << "limit " << limit;
    }
    EXPECT_NE(kind, anything_else) << "limit " << limit << ": status " << run.status << "\n" << run.out << "\n" << run.err;
    return kind;
}

// Steps the address-space limit from where the program can just be loaded to
// well past where every helper thread fits: in steps of 512 KiB, and
// wherever the outcome changes, in steps of 4 KiB around the exact limit
// where it does. The stack limit places the mappings differently (unlimited,
// the legacy layout). Each run
// ends with an allocation message and the old output kept, or with the
// complete file and its report; nothing else (no abort, no signal, no mix).
// 2900 x 2900 pixels: the range is searched by helper threads, and the file
// written by several writers, each with a buffer of its own.
TEST_P(AddressSpace, AllocationMessageOrTheCompleteFile)
{
#ifdef VELTRA_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    const Limit_Case &c = GetParam();
    Scratch scratch;
    Limit_Run r;
    r.input = write_image(scratch.path("in.kav"), 2900, 2900);
    r.output = scratch.path("out.tif");
    r.arguments = arguments_of(r.input, r.output, c.window);
    r.expected = reference_output(r.input, c.window);
    r.whole_out = run_veltra(r.arguments).out;
    r.report = r.whole_out.substr(0, r.whole_out.find("Store "));
    r.stack = c.stack;

    const rlim_t step = 512 << 10, fine = 4 << 10, ceiling = 40 << 20;
    // Below 1 MiB the kernel cannot even start the program.
    const rlim_t floor = 1 << 20;
    Outcome previous = outcome_at(r, floor);
    bool loaded = previous != not_loaded;
    for (rlim_t limit = floor + step; limit <= ceiling && !HasFailure(); limit += step) {
        Outcome kind = outcome_at(r, limit);
        EXPECT_FALSE(loaded && kind == not_loaded) << "limit " << limit;
        if (kind != previous) {
            rlim_t low = limit - step, high = limit; // outcome at low is previous's
            while (high - low > fine) {
                rlim_t middle = (low + high) / 2 / fine * fine;
                (outcome_at(r, middle) == previous ? low : high) = middle;
            }
            for (rlim_t near = high - 8 * fine; near < high + 8 * fine; near += fine)
                outcome_at(r, near);
        }
        loaded |= kind != not_loaded;
        previous = kind;
    }
    EXPECT_EQ(previous, stored) << "not stored with " << ceiling << " bytes of address space";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressSpace,
    testing::Values(Limit_Case{"Stack128KiB16", 128 << 10, {"0", "0", "16"}},
                    Limit_Case{"Stack8MiB16", 8 << 20, {"0", "0", "16"}},
                    Limit_Case{"StackUnlimited16", RLIM_INFINITY, {"0", "0", "16"}},
                    Limit_Case{"Stack8MiBFrom1At16", 8 << 20, {"1", "0", "16"}},
                    Limit_Case{"Stack128KiB8", 128 << 10, {"-1", "0", "8"}},
                    Limit_Case{"StackUnlimited8", RLIM_INFINITY, {"-1", "0", "8"}}),
    case_name<Limit_Case>);

// A control group that allows one task: no helper thread can be started.
class One_Task_Group {
public:
    One_Task_Group()
    {
        for (const char *root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            std::string dir = std::string(root) + "/veltra-test-" + std::to_string(getpid());
            if (mkdir(dir.c_str(), 0755) != 0)
                continue;
            // Only a real control group has the kernel's files in it.
            if (access((dir + "/cgroup.procs").c_str(), F_OK) != 0) {
                rmdir(dir.c_str());
                continue;
            }
            if (std::FILE *max = std::fopen((dir + "/pids.max").c_str(), "w")) {
                bool set = std::fputs("1\n", max) >= 0;
                if (std::fclose(max) == 0 && set) {
                    dir_ = dir;
                    return;
                }
            }
            rmdir(dir.c_str());
        }
    }
    ~One_Task_Group()
    {
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// No helper thread can be started: the work is done on the calling thread,
// and report and file are those of a run with helpers. 2900 x 2900 is large
// enough for helpers at both depths.
TEST(NoThreads, ReportAndFileAsWithHelpers)
{
#ifdef VELTRA_SANITIZED
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit, which the group does not allow";
#endif
    One_Task_Group group;
    if (group.dir().empty())
        GTEST_SKIP() << "cannot make a control group with a pids limit here (needs root and the pids controller)";
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 2900, 2900), output = scratch.path("out.tif");
    Start_Options one_task;
    one_task.cgroup = group.dir();
    for (std::vector<std::string> window : {std::vector<std::string>{"0", "0", "16"}, {"1", "0", "16"}, {"-1", "0", "8"}}) {
        Run_Result with_helpers = run_veltra(arguments_of(input, scratch.path("helped.tif"), window));
        Run_Result alone = run_veltra(arguments_of(input, output, window), one_task);
        EXPECT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(alone.out, replace_all(with_helpers.out, "helped.tif", "out.tif"));
        EXPECT_EQ(read_bytes(output), read_bytes(scratch.path("helped.tif")));
    }
}

// --- Signals and standard streams ---

// A pipe whose reader has gone: the failed write is reported, not a death
// by SIGPIPE. (The full-disk tests meet SIGXFSZ left at its default.)
TEST(WriteSignals, PipeWhoseReaderQuits)
{
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 1024, 1024), fifo = scratch.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Running running = start_veltra({input, fifo, "0", "0", "16"});
    int fd = open(fifo.c_str(), O_RDONLY);
    char first[100];
    EXPECT_GT(read(fd, first, sizeof first), 0);
    close(fd);
    Run_Result run = finish_veltra(running);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fifo + " : file not stored.\n");
}

struct Stream_Case {
    const char *name;
    Start_Options options;
    int status;
    std::string err;
    bool out_seen; // the report arrives on the pipe
};

void PrintTo(const Stream_Case &c, std::ostream *os)
{
    *os << c.name;
}

Start_Options with(void (*set)(Start_Options &))
{
    Start_Options options;
    set(options);
    return options;
}

class StandardStreams : public testing::TestWithParam<Stream_Case> {};

// The stored file is complete and exact whatever the streams are (nothing
// the program says ends up inside it); a report that cannot be written makes
// the run fail.
TEST_P(StandardStreams, FileExactAndReportFailuresSaid)
{
    const Stream_Case &c = GetParam();
    Scratch scratch;
    std::string input = write_image(scratch.path("in.kav"), 3, 2), output = scratch.path("out.tif");
    Run_Result run = run_veltra({input, output, "0", "0", "16"}, c.options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find("Store " + output) != std::string::npos, c.out_seen);
    EXPECT_EQ(read_bytes(output), reference_output(input, {"0", "0", "16"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandardStreams,
    testing::Values(
        Stream_Case{"OutputOnDevFull", with([](Start_Options &o) { o.stdout_path = "/dev/full"; }), 1,
                    "veltra: standard output: No space left on device\n", false},
        Stream_Case{"OutputClosed", with([](Start_Options &o) { o.close_stdout = true; }), 1,
                    "veltra: standard output: Bad file descriptor\n", false},
        Stream_Case{"ErrorClosed", with([](Start_Options &o) { o.close_stderr = true; }), 0, "", true},
        Stream_Case{"InputClosed", with([](Start_Options &o) { o.close_stdin = true; }), 0, "", true},
        Stream_Case{"AllClosed", with([](Start_Options &o) { o.close_stdin = o.close_stdout = o.close_stderr = true; }),
                    1, "", false}),
    case_name<Stream_Case>);

} // namespace

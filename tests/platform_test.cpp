// SPDX-License-Identifier: MIT
// What the platform unit reports about the machine and keeps for a signal;
// the shell patterns of the batch program's filters.
#include "many_files/glob.h"
#include "platform/folder.h"
#include "platform/hidden_name.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/unfinished.h"
#include "platform/work_buffer.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The processors a process may use are those of its affinity mask, as
// `taskset` or a batch scheduler sets it, not those of the machine.
TEST(UsableProcessors, FollowTheAffinityMask)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_processors(), unsigned(CPU_COUNT(&allowed)));
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &narrowed);
            ++kept;
            ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
            EXPECT_EQ(usable_processors(), unsigned(kept));
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// Workers side by side share the processors for their helpers, and each may
// always count on one.
TEST(UsableProcessors, SharedAmongWorkers)
{
    unsigned all = usable_processors();
    EXPECT_EQ(processors_per_worker(), all);
    share_processors(2);
    EXPECT_EQ(processors_per_worker(), all / 2 > 0 ? all / 2 : 1);
    share_processors(all + 1);
    EXPECT_EQ(processors_per_worker(), 1u);
    share_processors(1);
}

// Buffers given back are handed out again, but only where they are large
// enough, and never to two holders at once: every byte asked for is the
// holder's own (a smaller buffer handed out again would fault, or show
// another holder's bytes).
TEST(WorkBuffers, EachHolderHasEveryByteItAskedFor)
{
    constexpr std::size_t mib = std::size_t(1) << 20;
    for (std::size_t first : {mib / 4, mib + 1, 3 * mib}) {
        Work_Buffer a = take_work_buffer(first);
        ASSERT_TRUE(a);
        std::memset(a.get(), 1, first);
        a.reset();
        for (std::size_t size : {mib, 5 * mib}) {
            Work_Buffer b = take_work_buffer(size), c = take_work_buffer(size);
            ASSERT_TRUE(b && c);
            std::memset(b.get(), 2, size);
            std::memset(c.get(), 3, size);
            EXPECT_EQ(b[size - 1], 2) << first << " then " << size;
            EXPECT_EQ(c[0], 3) << first << " then " << size;
        }
    }
}

} // namespace

namespace {

std::vector<std::string> registered;

void note_registered(const char *name)
{
    registered.push_back(name);
}

std::vector<std::string> unfinished_now()
{
    registered.clear();
    for_each_unfinished(note_registered);
    std::sort(registered.begin(), registered.end());
    return registered;
}

// A termination signal removes exactly the hidden files of the outputs in
// progress, however many workers register and unregister theirs.
TEST(UnfinishedOutputs, EachNameKeptUntilItsOwnerLetsGo)
{
    std::string a = "a", b = "b";
    register_unfinished(a.c_str());
    register_unfinished(b.c_str());
    unregister_unfinished(b.c_str());
    EXPECT_EQ(unfinished_now(), std::vector<std::string>{"a"});
    unregister_unfinished(a.c_str());
    EXPECT_TRUE(unfinished_now().empty());

    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back("n" + std::to_string(100 + i));
    for (const std::string &name : names)
        register_unfinished(name.c_str());
    EXPECT_EQ(unfinished_now(), names);
    for (std::size_t i = 0; i < names.size(); i += 2)
        unregister_unfinished(names[i].c_str());
    std::vector<std::string> odd;
    for (std::size_t i = 1; i < names.size(); i += 2)
        odd.push_back(names[i]);
    EXPECT_EQ(unfinished_now(), odd);
    for (std::size_t i = 1; i < names.size(); i += 2)
        unregister_unfinished(names[i].c_str());
    EXPECT_TRUE(unfinished_now().empty());
}

// With 0, 1 and 2 all closed, each is held, so that no file the program
// opens takes the place of a standard stream.
TEST(StandardDescriptors, EachClosedOneIsHeld)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 0; fd <= 2; ++fd)
            close(fd);
        hold_standard_descriptors();
        int held = 0;
        for (int fd = 0; fd <= 2; ++fd)
            held += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        int next = open("/dev/null", O_RDONLY);
        _exit(held == 3 && next > 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every hidden name a writer makes is one the cleanup knows for its
// extension, however long the target's name, and no other file's name is.
// A store's folder goes with all below it, and a link in it with nothing
// it leads to; one folder of two changes places with the other whole.
TEST(Folders, RemovedWithoutFollowingLinksAndPlacedWhole)
{
    Scratch scratch;
    std::string outside = scratch.path("outside"), store = scratch.path("store");
    ASSERT_TRUE(make_folders((outside + "/kept").c_str()));
    ASSERT_TRUE(make_folders((store + "/0/1/2").c_str()));
    for (const std::string &file : {outside + "/kept/file", store + "/0/1/2/0", store + "/.zattrs"})
        close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(symlink(outside.c_str(), (store + "/0/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/kept/file").c_str(), (store + "/0/1/file-link").c_str()), 0);
    EXPECT_TRUE(remove_folder_tree(store.c_str()));
    EXPECT_FALSE(is_folder(store.c_str()));
    EXPECT_EQ(access((outside + "/kept/file").c_str(), F_OK), 0);
    EXPECT_TRUE(remove_folder_tree(store.c_str())); // nothing there: gone already

    std::string built = scratch.path(".built"), target = scratch.path("target");
    bool replaced = true;
    ASSERT_TRUE(make_folders((built + "/new").c_str()));
    EXPECT_TRUE(place_folder(built.c_str(), target.c_str(), replaced));
    EXPECT_FALSE(replaced);
    ASSERT_TRUE(make_folders((built + "/newer").c_str()));
    EXPECT_TRUE(place_folder(built.c_str(), target.c_str(), replaced));
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(is_folder((target + "/newer").c_str()));
    EXPECT_TRUE(is_folder((built + "/new").c_str())); // the old one, for the caller to remove
    EXPECT_FALSE(rename_folder(built.c_str(), target.c_str()));
    EXPECT_EQ(errno, EEXIST);
}

TEST(HiddenNames, MadeAndKnown)
{
    std::string long_name(300, 'n');
    for (const std::string &target : {std::string("a.tif"), std::string("dir/sub/frame 1.tif"), long_name + ".tif"}) {
        std::size_t folder = target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1;
        char first[4096], second[4096];
        ASSERT_TRUE(hidden_name_beside(target.c_str(), folder, 42, first, sizeof first));
        ASSERT_TRUE(hidden_name_beside(target.c_str(), folder, 42, second, sizeof second));
        EXPECT_STRNE(first, second) << "new at each call";
        EXPECT_EQ(std::string(first, folder), target.substr(0, folder));
        bool whole_name = target.size() - folder <= 200;
        EXPECT_EQ(is_hidden_name_for(first + folder, ".tif"), whole_name) << first;
        EXPECT_FALSE(is_hidden_name_for(first + folder, ".kav")) << first;
    }
    char tiny[8];
    EXPECT_FALSE(hidden_name_beside("a.tif", 0, 1, tiny, sizeof tiny));
    for (const char *other : {".a.tif.veltra-ABCDEF", "a.tif.veltra-abcdef", ".a.tif.backup", ".a.tif.veltra-abcde",
                              ".a.tif.veltra-abc_ef", ".veltra-abcdef", ".a.kav.veltra-abcdef"})
        EXPECT_FALSE(is_hidden_name_for(other, ".tif")) << other;
    EXPECT_TRUE(is_hidden_name_for(".a.tif.veltra-0a9z1b", ".tif"));
}

TEST(Glob, MatchesAsTheShellDoes)
{
    struct Case {
        const char *pattern, *text;
        bool matches;
    } cases[] = {
        {"*.kav", "a.kav", true},        {"*.kav", "a.kav.tif", false}, {"*.kav", "d/a.kav", false},
        {"**.kav", "d/a.kav", true},     {"d/*.kav", "d/a.kav", true},  {"?.kav", "ab.kav", false},
        {"[ab].kav", "b.kav", true},     {"[!ab].kav", "b.kav", false}, {"[a-c]x", "cx", true},
        {"[a-c]x", "dx", false},         {"\\*", "*", true},            {"\\*", "a", false},
        {"README*", "README.md", true},  {"*", "", true},               {"[", "[", true},
        {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},    {"*/x", "a/b/x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

} // namespace

// SPDX-License-Identifier: MIT
// What killed or interrupted writers leave, taken away (POSIX).
#include "platform/output_file.h"

#include "platform/folder.h"
#include "platform/hidden_name.h"
#include "platform/unfinished.h"

#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void remove_abandoned_outputs(const char *folder, const char *extension)
{
    DIR *listing = opendir(folder);
    if (!listing)
        return;
    int folder_fd = dirfd(listing);
    while (dirent *entry = readdir(listing)) {
        if (!is_hidden_name_for(entry->d_name, extension))
            continue;
        int fd = openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat status, named;
        // Only a writer that is gone has let go of its lock; another user's
        // file is theirs, even to root. A folder is a store being built.
        if (fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
            status.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == status.st_dev &&
            named.st_ino == status.st_ino) {
            if (S_ISREG(status.st_mode))
                unlinkat(folder_fd, entry->d_name, 0);
            else
                remove_folder_tree((std::string(folder) + "/" + entry->d_name).c_str());
        }
        close(fd);
    }
    closedir(listing);
}

namespace {

void unlink_name(const char *name)
{
    unlink(name);
}

} // namespace

void remove_unfinished_outputs()
{
    for_each_unfinished(unlink_name);
}

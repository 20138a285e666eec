#include "mapwrite/StagingFolder.h"

#include "storage/Errors.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "storage/TileCatalogue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mapview {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw EMapError(what + " \"" + ShortenedForMessage(path, LongestMessageText) +
                    "\": " + std::strerror(error));
}

bool EndsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// True for the files a map folder's "map" holds: the index, grids and point
// files.
bool IsMapFile(const fs::directory_entry& file) {
    const std::string name = file.path().filename().string();
    return file.is_regular_file() && !file.is_symlink() &&
           (name == IndexFileName || EndsWith(name, GridFileSuffix) ||
            EndsWith(name, PointFileSuffix));
}

// True when folder holds nothing that a build does not write itself.
bool HoldsOnlyAMap(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == MapFolder && entry.is_directory() && !entry.is_symlink()) {
            for (const fs::directory_entry& file : fs::directory_iterator(entry.path())) {
                if (!IsMapFile(file)) {
                    return false;
                }
            }
        } else if (!((name == SettingsFileName || name == FrameFileName) &&
                     entry.is_regular_file())) {
            return false;
        }
    }
    return true;
}

// Whether process id runs the program tool (a reused id runs another).
bool ProcessRuns(long id, const std::string& tool) {
    if (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) {
        return false;
    }
    std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
    std::string name;
    // Without /proc, a live process is taken to be the owner.
    return !comm || !std::getline(comm, name) || name == tool.substr(0, 15);
}

// Removes the staging folders of earlier builds of output into parent
// (".<name>.<tool>-<id>-XXXXXX", and ".old" beside them) whose process is
// gone. Only the user's own folders are touched.
void RemoveAbandonedStaging(const fs::path& parent, const std::string& name,
                            const std::string& tool) {
    const std::string prefix = "." + name + "." + tool + "-";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        char* end = nullptr;
        const long id = std::strtol(entryName.c_str() + prefix.size(), &end, 10);
        struct stat status {};
        if (id <= 0 || *end != '-' || ::lstat(entry.path().c_str(), &status) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || ProcessRuns(id, tool)) {
            continue;
        }
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

void RemoveQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// fsync or fdatasync of path opened with flags; 0 or the error number.
int SyncOne(const std::string& path, int flags, bool dataOnly) {
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    const int result = dataOnly ? ::fdatasync(descriptor) : ::fsync(descriptor);
    const int error = result == 0 ? 0 : errno;
    ::close(descriptor);
    return error;
}

// The folders under folder, folder first, each before those in it, and
// unless files is null the regular files in them.
int FoldersUnder(const std::string& folder, std::vector<std::string>& folders,
                 std::vector<std::string>* files, std::string& failedPath) {
    folders = {folder};
    std::error_code error;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        for (fs::directory_iterator entry(folders[k], error), end; !error && entry != end;
             entry.increment(error)) {
            const fs::file_status status = entry->symlink_status(error);
            if (error) {
                break;
            }
            // A link is left as it is: what it names is not in the tree.
            if (fs::is_directory(status)) {
                folders.push_back(entry->path().string());
            } else if (files && fs::is_regular_file(status)) {
                files->push_back(entry->path().string());
            }
        }
        if (error) {
            failedPath = folders[k];
            return error.value();
        }
    }
    return 0;
}

// The folders deepest first: a name reaches the disk after what it names.
int SyncFolders(const std::vector<std::string>& folders, std::string& failedPath) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (const int failed = SyncOne(*it, O_RDONLY | O_DIRECTORY, false)) {
            failedPath = *it;
            return failed;
        }
    }
    return 0;
}

} // namespace

int SyncFiles(const std::vector<std::string>& files, std::string& failedPath) {
    for (const std::string& file : files) {
        if (const int failed = SyncOne(file, O_RDONLY, true)) {
            failedPath = file;
            return failed;
        }
    }
    return 0;
}

int SyncFolderTree(const std::string& folder, std::string& failedPath) {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    if (const int failed = FoldersUnder(folder, folders, &files, failedPath)) {
        return failed;
    }
    if (const int failed = SyncFiles(files, failedPath)) {
        return failed;
    }
    return SyncFolders(folders, failedPath);
}

TStagingFolder::TStagingFolder(std::string output, const std::string& tool)
    : Output(std::move(output)) {
    while (Output.size() > 1 && Output.back() == '/') {
        Output.pop_back();
    }
    if (Output.empty()) {
        throw EMapError("The output folder name is empty");
    }
    struct stat status {};
    if (::lstat(Output.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            throw EMapError("Output \"" + ShortenedForMessage(Output, LongestMessageText) +
                            "\" exists and is not a folder");
        }
        bool onlyMap = false;
        try {
            onlyMap = HoldsOnlyAMap(Output);
        } catch (const fs::filesystem_error& e) {
            Fail("Cannot read the output folder", Output, e.code().value());
        }
        if (!onlyMap) {
            throw EMapError("Output folder \"" + ShortenedForMessage(Output, LongestMessageText) +
                            "\" holds files that are not a map; give a new or empty folder");
        }
    } else if (errno != ENOENT) {
        Fail("Cannot use the output folder", Output, errno);
    }

    const fs::path target(Output);
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    RemoveAbandonedStaging(parent, target.filename().string(), tool);
    std::string pattern = (parent / ("." + target.filename().string() + "." + tool + "-" +
                                     std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        Fail("Cannot write beside the output folder, in", parent.string(), errno);
    }
    Staging = name.data();
    // mkdtemp makes the folder private; the map itself is not secret (the
    // settings file is written private on its own).
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ::chmod(Staging.c_str(), 0777 & ~mask);
}

TStagingFolder::~TStagingFolder() {
    JoinWriteBack();
    if (!Committed) {
        RemoveQuietly(Staging);
    }
}

void TStagingFolder::StartWriteBack() {
    // One pass at a time: a request while one runs is left out, since the
    // next request (or Commit) covers what it would have.
    if (!WriteBackDone.load()) {
        return;
    }
    JoinWriteBack();
    WriteBackDone = false;
    try {
        WriteBack = std::thread([this] {
            const int folder = ::open(Staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0) {
                ::syncfs(folder);
                ::close(folder);
            }
            WriteBackDone = true;
        });
    } catch (const std::system_error&) {
        WriteBackDone = true; // no thread to spare: Commit syncs it all
    }
}

void TStagingFolder::JoinWriteBack() {
    if (WriteBack.joinable()) {
        WriteBack.join();
    }
}

void TStagingFolder::Commit(TSync sync) {
    JoinWriteBack();
    // Everything written into the staging folder reaches the disk before the
    // map becomes visible.
    if (sync == TSync::Folders) {
        std::string failed;
        std::vector<std::string> folders;
        if (const int error = FoldersUnder(Staging, folders, nullptr, failed)) {
            Fail("Cannot write the new map to disk", failed, error);
        }
        if (const int error = SyncFolders(folders, failed)) {
            Fail("Cannot write the new map to disk", failed, error);
        }
    } else {
        const int folder = ::open(Staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::syncfs(folder) != 0) {
            const int error = errno;
            if (folder >= 0) {
                ::close(folder);
            }
            Fail("Cannot write the new map to disk", Staging, error);
        }
        ::close(folder);
    }
    if (::rename(Staging.c_str(), Output.c_str()) == 0) {
        Committed = true;
        return;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
        Fail("Cannot move the new map into", Output, errno);
    }
    // An earlier map is in the way: swap the two folders in one step, so the
    // output always holds a whole map, then delete the old one.
    if (::renameat2(AT_FDCWD, Staging.c_str(), AT_FDCWD, Output.c_str(), RENAME_EXCHANGE) == 0) {
        Committed = true;
        RemoveQuietly(Staging);
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        Fail("Cannot move the new map into", Output, errno);
    }
    // The file system cannot swap: move the old map aside first.
    const std::string old = Staging + ".old";
    if (::rename(Output.c_str(), old.c_str()) != 0) {
        Fail("Cannot move the earlier map out of", Output, errno);
    }
    if (::rename(Staging.c_str(), Output.c_str()) != 0) {
        const int error = errno;
        ::rename(old.c_str(), Output.c_str());
        Fail("Cannot move the new map into", Output, error);
    }
    Committed = true;
    RemoveQuietly(old);
}

} // namespace mapview

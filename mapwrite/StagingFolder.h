// The output folder of a build: written in full beside its final place and
// then renamed into it, so a failed or interrupted build leaves no half map.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mapview {

// Writes every file under folder, and the folders themselves, to disk: only
// what they hold, not everything else the file system has yet to write, as a
// sync of the file system would. 0, or the system's error number, with the
// path it failed on in failedPath.
int SyncFolderTree(const std::string& folder, std::string& failedPath);

// Writes the files to disk (their bytes, not the folders naming them), as
// SyncFolderTree.
int SyncFiles(const std::vector<std::string>& files, std::string& failedPath);

class TStagingFolder {
public:
    // Checks that output can take a map and makes the staging folder beside
    // it, ".<output's name>.<tool>-<process id>-XXXXXX". output may be
    // missing, an empty folder, or a folder holding only what a build writes
    // (the settings file, the frame file, and the folder "map" holding only
    // the index, grid and point files): anything else in it would be lost on replacement, so
    // it is refused. Staging folders of the same output whose process is
    // gone (a build that was killed) are removed first. Throws EMapError with
    // a one-line message.
    TStagingFolder(std::string output, const std::string& tool);
    // Removes the staging folder unless Commit succeeded.
    ~TStagingFolder();
    TStagingFolder(const TStagingFolder&) = delete;
    TStagingFolder& operator=(const TStagingFolder&) = delete;

    const std::string& Path() const { return Staging; }

    // Starts writing what the staging folder holds so far to disk in the
    // background, so that Commit has less to wait for; call it whenever a
    // good share more has been written. Never blocks, never fails: Commit
    // still syncs everything and reports any error.
    void StartWriteBack();

    // How Commit writes the staging folder to disk.
    enum class TSync {
        // One sync of its file system, not one per file: for a map written
        // here, where little else waits to be written.
        FileSystem,
        // Its folders only: for a map whose files are on disk already, each
        // synced on its own (SyncFiles) or linked from one that was, beside
        // work files that never need to reach the disk.
        Folders,
    };

    // Puts the staging folder in output's place, once what it holds is on
    // disk (files in it need no sync of their own). An earlier map there is
    // swapped out in one step and then deleted. Throws EMapError.
    void Commit(TSync sync = TSync::FileSystem);

private:
    void JoinWriteBack();

    std::string Output;
    std::string Staging;
    bool Committed = false;
    std::thread WriteBack;
    std::atomic<bool> WriteBackDone{true};
};

} // namespace mapview

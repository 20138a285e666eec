// A build as tasks that separate processes run, on one machine or many,
// sharing a work folder: the stages of one build, each task a unit of work
// a scheduler (Dask, a Slurm array, a shell loop) hands to whoever is free.
//
//   read K of P    reads the K-th of P runs of the inputs' pieces (pieces
//                  as a threaded build reads them), projects and cuts
//                  their features and files the records by block;
//   build K of T   builds the K-th of T shares of the blocks, shared by
//                  their exact bytes over every read task, reading each
//                  block's records from every read task in order, so that
//                  it sees the records one process would, in the same
//                  order; writes its tiles;
//   commit         checks that every task of this build finished, writes
//                  the one index and moves the tiles into the map by
//                  rename, published whole as every build is.
//
// Every task is given the same options and inputs; each checks that what
// it reads was written for them (a fingerprint). The map is the one a
// single process builds, byte for byte once deciphered.
#pragma once

#include "builder/BuildOptions.h"
#include "builder/MapBuild.h"
#include "builder/StageFiles.h"

#include <string>
#include <vector>

namespace mapview::make {

// The pieces of read task task of tasks: a run of the inputs' pieces of
// about a task's share of the bytes, the same on every machine. threads
// threads check the inputs' layouts.
std::vector<TInput> PiecesOfReadTask(TSourceReader& reader, const std::vector<TInput>& inputs,
                                     long task, long tasks, std::size_t threads = 1);

// Throws EMapError; needs options.Origin and options.KeyFile.
void RunReadTask(const TBuildOptions& options, const std::string& work, long task, long tasks,
                 const TBuildProgress& progress = {});

TBuildTaskRecord RunBuildTask(const TBuildOptions& options, const std::string& work, long task,
                              long tasks, const TBuildProgress& progress = {});

// Commits the tasks' work as the map at options.Output.
TBuildReport CommitTasks(const TBuildOptions& options, const std::string& work,
                         const TBuildProgress& progress = {});

} // namespace mapview::make

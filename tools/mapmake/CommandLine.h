// mapmake's command line: its options, their checks, and the settings of a
// build they give. A wrong command line is an EUsage, which the program
// reports with a hint to --help and exit status 2.
#pragma once

#include "builder/BuildOptions.h"
#include "storage/Errors.h"

#include <string>

namespace mapview::make {

class EUsage : public EMapError {
public:
    using EMapError::EMapError;
};

// The command line: the build's options, and the program's own.
struct TOptions {
    TBuildOptions Build;
    bool Quiet = false;
    bool Merge = false; // Build.Output is the map, Build.Inputs the part folders
    // --stage: one task of a staged build, its work in Work.
    enum class TStage { None, Read, Build, Commit } Stage = TStage::None;
    long Task = 0;
    long Tasks = 0;
    std::string Work;
};

// Parses argc and argv as mapmake takes them; --help and --version print
// and end the program. Throws EUsage.
TOptions ParseCommandLine(int argc, char** argv);

} // namespace mapview::make

// Sharing a build's blocks among parts or tasks, and the record by which a
// part tells which build it belongs to.
#pragma once

#include "builder/BuildOptions.h"
#include "builder/CellBuilder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mapview::make {

// Shares blocks of the given bytes among groups of about equal bytes: each
// block, largest first (ties in their order), goes to the group that holds
// the fewest bytes so far (ties to the lowest). Returns each block's group,
// from 0. The same bytes give the same shares on every machine. load, when
// given, holds what each group holds already, and is added to.
std::vector<std::size_t> ShareByBytes(const std::vector<std::uint64_t>& bytes, std::size_t groups,
                                      std::vector<std::uint64_t>* load = nullptr);

// A fingerprint of what decides a build's map: mapmake's version, each
// input (its path made absolute, its size and modification time where it is
// a file, its layers) and every option that changes the map. Parts and tasks of one build carry
// the same one; the number of threads is not in it.
std::string BuildFingerprint(const TBuildOptions& options);

// What a part folder records of its build, in its file mappart.txt.
struct TPartRecord {
    long Part = 0;  // K, from 1
    long Count = 0; // N
    std::string Fingerprint;
    std::size_t Tiles = 0; // lines of its index
};

constexpr const char* PartRecordFileName = "mappart.txt";

void WritePartRecord(const std::string& folder, const TPartRecord& record);
// Throws EMapError, naming the folder, when it holds no record or one that
// does not read.
TPartRecord ReadPartRecord(const std::string& folder);

} // namespace mapview::make

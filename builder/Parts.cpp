/*
 * Shares blocks among groups by size, hashes a build's inputs and options into 16 hex digits, and
 * writes and reads the short text record that ties a part to its build. BuildFingerprint feeds one
 * value after another into TFingerprint, where each changes the state the next starts from, so the
 * order of the values counts as much as the values do. WritePartRecord and ReadPartRecord share
 * one exact text layout, and a change to either needs the same change in the other.
 */
#include "builder/Parts.h"

#include "mapwrite/MapWriter.h"
#include "storage/Errors.h"
#include "storage/FileAccess.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace mapview::make {
namespace {

// FNV-1a, 64 bits: a fingerprint against mistakes, not against forgery.
class TFingerprint {
public:
    void Add(const std::string& text) {
        for (const char c : text) {
            Hash = (Hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        // Without this step "ab" then "c" would hash like "a" then "bc".
        Hash = (Hash ^ 0xffu) * 0x100000001b3ULL; // ends the field
    }
    void Add(double value) {
        char text[40];
        // 17 significant digits tell any two different doubles apart; fewer could give two origins
        // one text.
        std::snprintf(text, sizeof text, "%.17g", value);
        Add(std::string(text));
    }
    std::string Text() const {
        char text[17];
        // Padded with zeros to 16 digits, the length that ReadPartRecord's pattern demands.
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Hash));
        return text;
    }

private:
    std::uint64_t Hash = 0xcbf29ce484222325ULL;
};

} // namespace

std::vector<std::size_t> ShareByBytes(const std::vector<std::uint64_t>& bytes, std::size_t groups,
                                      std::vector<std::uint64_t>* load) {
    // Sorts block numbers, not the sizes themselves, so that the result can be filled in by each
    // block's own place.
    std::vector<std::size_t> order(bytes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A plain sort may order equal sizes differently from one standard library to another, and the
    // shares would differ with it.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
    std::vector<std::uint64_t> fresh;
    std::vector<std::uint64_t>& held = load ? *load : fresh;
    // At least one group, even for groups = 0, so that min_element below has something to point
    // to. Loads passed in keep their values; groups new to the list start at 0.
    held.resize(std::max<std::size_t>(groups, 1), 0);
    std::vector<std::size_t> group(bytes.size(), 0);
    for (const std::size_t k : order) {
        // Sizes {5, 9, 4, 3} in two groups: 9 goes to group 0, 5 to group 1, 4 to group 1 (5
        // against 9), and 3 meets a tie at 9 and goes to group 0. The result is {1, 0, 1, 0}, with
        // loads of 12 and 9.
        const auto lightest = std::min_element(held.begin(), held.end());
        group[k] = static_cast<std::size_t>(lightest - held.begin());
        *lightest += bytes[k];
    }
    return group;
}

std::string BuildFingerprint(const TBuildOptions& options) {
    TFingerprint print;
    // Tasks of another version may cut, file or plan otherwise.
    print.Add(std::string("mapmake " MAPVIEW_VERSION));
    for (const TInput& input : options.Inputs) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(input.Path, error);
        // Normalized by its text alone: "a/../b" becomes "b", and symbolic links are not followed.
        // When no absolute path can be had, the path counts as it was given.
        print.Add(error ? input.Path : absolute.lexically_normal().string());
        struct stat about {};
        // An input that is no regular file, such as a folder or a connection string, adds neither
        // size nor time.
        if (::stat(input.Path.c_str(), &about) == 0 && S_ISREG(about.st_mode)) {
            print.Add(std::to_string(about.st_size));
            print.Add(std::to_string(about.st_mtim.tv_sec) + "." +
                      std::to_string(about.st_mtim.tv_nsec));
        }
        // The counts keep the two lists apart: a layer "x" without options would otherwise hash
        // like an option "x" without layers.
        print.Add(std::to_string(input.Layers.size()));
        for (const std::string& layer : input.Layers) {
            print.Add(layer);
        }
        print.Add(std::to_string(input.OpenOptions.size()));
        for (const std::string& option : input.OpenOptions) {
            print.Add(option);
        }
    }
    print.Add(options.Source.Projection);
    print.Add(options.Source.InputCrs);
    print.Add(options.Source.Where);
    print.Add(options.Unit);
    // 1e300 stands for an origin that is not given, so that each coordinate adds one field either
    // way.
    print.Add(options.Origin ? options.Origin->X : 1e300);
    print.Add(options.Origin ? options.Origin->Y : 1e300);
    print.Add(std::string(options.Simplify ? "simplify" : "keep"));
    print.Add(static_cast<double>(options.BlockTiles));
    print.Add(options.MergePoints);
    return print.Text();
}

void WritePartRecord(const std::string& folder, const TPartRecord& record) {
    std::ostringstream text;
    text << "part " << record.Part << " of " << record.Count << "\n"
         << "build " << record.Fingerprint << "\n"
         << "tiles " << record.Tiles << "\n";
    const std::string bytes = text.str();
    WriteNewFileBytes((std::filesystem::path(folder) / PartRecordFileName).string(),
                      {bytes.begin(), bytes.end()});
}

TPartRecord ReadPartRecord(const std::string& folder) {
    const std::string path = (std::filesystem::path(folder) / PartRecordFileName).string();
    const std::string shown = ShortenedForMessage(folder);
    int error = 0;
    const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(path, error);
    if (!file) {
        throw EMapError("Part \"" + shown + "\" is not the output of mapmake --part (" +
                        PartRecordFileName + ": " + SystemErrorText(error) + ")");
    }
    const std::string text = ReadSmallTextFile(path, *file, "part record", 4096);
    // The whole text must match, down to the last line feed. The limits on digits keep the
    // conversions below in range: 7 digits fit a long of 32 bits, 12 an unsigned long long.
    static const std::regex Form("part ([0-9]{1,7}) of ([0-9]{1,7})\nbuild ([0-9a-f]{16})\n"
                                 "tiles ([0-9]{1,12})\n");
    std::smatch match;
    if (!std::regex_match(text, match, Form)) {
        throw EMapError("Part \"" + shown + "\" has a " + PartRecordFileName +
                        " that mapmake does not write");
    }
    TPartRecord record{std::stol(match[1]), std::stol(match[2]), match[3],
                       static_cast<std::size_t>(std::stoull(match[4]))};
    // The pattern lets "part 0 of 4" and "part 5 of 4" through; both end here.
    if (record.Part < 1 || record.Part > record.Count) {
        throw EMapError("Part \"" + shown + "\" has a " + PartRecordFileName +
                        " that mapmake does not write");
    }
    return record;
}

} // namespace mapview::make

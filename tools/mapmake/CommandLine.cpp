/*
 * Turns the program's arguments into a TOptions, or throws EUsage with a message for the user. The
 * arguments are decoded to QString once and then go two ways: Qt's parser yields each option's
 * value and the positional arguments, while a separate walk over the same list recovers which
 * --layer and --open-option belong to which input, an order the parser does not keep. Words after
 * a single dash are refused before the parser sees them. Settings common to both modes are read
 * first, then either the merge or the build path adds the folders and checks which options go
 * together. Paths are turned back into the bytes of argv through a lookup keyed by decoded text,
 * so both decodings must stay the same.
 */
#include "tools/mapmake/CommandLine.h"

#include "builder/Cores.h"
#include "cli/ProgramCommandLine.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <vector>

namespace mapview::make {
namespace {

// A decimal number as people write them: an optional sign, digits with an
// optional point, an optional exponent; no spaces, no hexadecimal, no
// infinity. One rule for every option.
double ParseNumber(const std::string& text, const std::string& option) {
    // regex_match needs the whole text to fit, so "5", "5.", ".5" and "-1e3" pass, while an empty
    // text, ".", " 5", "0x10" and "inf" do not. Static, so the pattern is compiled once.
    static const std::regex Decimal("[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?");
    // Only builds the exception; the throw stays at the call, where the end of the control flow
    // can be seen.
    const auto refuse = [&](const char* what) {
        return EUsage("Option " + option + " needs " + what + ", not \"" +
                      ShortenedForMessage(text) + "\"");
    };
    if (!std::regex_match(text, Decimal)) {
        throw refuse("a number");
    }
    // Too small to tell from 0 is left to the option's own limits; too
    // large is no number at all.
    const double value = std::strtod(text.c_str(), nullptr);
    // "1e999" fits the pattern but strtod turns it into infinity, which is refused here. "1e-999"
    // comes through as 0 or next to it, and --unit, for one, then refuses 0 by its own limit.
    if (!std::isfinite(value)) {
        throw refuse("a number of a size a double holds");
    }
    return value;
}

// A whole number from least to most for option.
long ParseCount(const std::string& text, const std::string& option, long least, long most) {
    // Counts go through the same number rule, so "4.0" and "1e3" are whole numbers too (4 and
    // 1000), while "2.5" fails the floor test below.
    const double value = ParseNumber(text, option);
    if (value != std::floor(value) || value < least || value > most) {
        throw EUsage("Option " + option + " needs a whole number from " + std::to_string(least) +
                     " to " + std::to_string(most) + ", not \"" + ShortenedForMessage(text) + "\"");
    }
    // The range was checked on the double before this cast, so the value fits a long and has no
    // fraction to lose.
    return static_cast<long>(value);
}

// "K/N" of option: K from 1 to N.
std::pair<long, long> ParseShare(const std::string& text, const std::string& option) {
    // Splits at the first slash. In "1/2/3" the second half is "2/3", which ParseNumber then
    // refuses.
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        throw EUsage("Option " + option + " needs K/N, not \"" + ShortenedForMessage(text) + "\"");
    }
    // N is read first because it is the upper limit for K: "3/4" gives {3, 4}, while "5/4" is
    // refused as not from 1 to 4. N itself may be 1 to 1000000.
    const long count = ParseCount(text.substr(slash + 1), option, 1, 1000000);
    return {ParseCount(text.substr(0, slash), option, 1, count), count};
}

// --stage read:K/N, build:K/N or commit, into options.
void ParseStage(const std::string& text, TOptions& options) {
    const std::size_t colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text, so name is the full word
    // in that case as well.
    const std::string name = text.substr(0, colon);
    // The colon test makes "commit:1/2" an error rather than a commit with its share ignored. In
    // the same way a bare "read" or "build" falls through to the throw at the end.
    if (name == "commit" && colon == std::string::npos) {
        options.Stage = TOptions::TStage::Commit;
        return;
    }
    if ((name == "read" || name == "build") && colon != std::string::npos) {
        options.Stage = name == "read" ? TOptions::TStage::Read : TOptions::TStage::Build;
        // ParseShare gives K first and N second, the order in which tie fills Task and Tasks. A
        // commit leaves both as they were.
        std::tie(options.Task, options.Tasks) = ParseShare(text.substr(colon + 1), "--stage");
        return;
    }
    throw EUsage("Option --stage needs read:K/N, build:K/N or commit, not \"" +
                 ShortenedForMessage(text) + "\"");
}

// Longitude comes first and goes into X: "-100,40" gives X = -100 and Y = 40. Only the first comma
// splits, so "1,2,3" fails when "2,3" is read as a number.
TPointD ParseOrigin(const std::string& text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
        throw EUsage("Option --origin needs LON,LAT, not \"" + ShortenedForMessage(text) + "\"");
    }
    const TPointD origin{ParseNumber(text.substr(0, comma), "--origin"),
                         ParseNumber(text.substr(comma + 1), "--origin")};
    // Both ends of each range are allowed. A NaN, which would slip past these comparisons, cannot
    // get here since ParseNumber gives finite values only.
    if (origin.X < -180 || origin.X > 180 || origin.Y < -90 || origin.Y > 90) {
        throw EUsage("Option --origin needs a longitude in -180..180 and a latitude in -90..90");
    }
    return origin;
}

// The values of option (--layer, --open-option) that belong to each
// positional argument, in order: the ones written before it, after the
// previous positional argument. Those written after the last input (before
// or after the output) are for every input that has none of its own, as are
// all of them when one input is given. QCommandLineParser keeps no order between options and
// positional arguments, so the arguments are walked here once more; valued lists the options that
// take a value.
std::vector<std::vector<std::string>> ValuesOfInputs(const QStringList& arguments,
                                                     const QList<QCommandLineOption>& valued,
                                                     const QCommandLineOption& option) {
    // One entry per positional argument, the output folder included until it is taken off at the
    // end. pending gathers the values seen since the last positional argument.
    std::vector<std::vector<std::string>> perPositional;
    std::vector<std::string> pending;
    bool optionsEnded = false;
    // Starts at 1 because the first argument is the program's name.
    for (int k = 1; k < arguments.size(); ++k) {
        const QString& argument = arguments[k];
        // Before a bare "--", a word counts as positional unless it starts with two dashes; after
        // it, every word does. The first "--" is only a marker and gets no entry, or every later
        // input would be off by one.
        if (optionsEnded || !argument.startsWith("--") || argument == "--") {
            if (argument == "--" && !optionsEnded) {
                optionsEnded = true;
                continue;
            }
            perPositional.push_back(pending);
            pending.clear();
            continue;
        }
        const QString name = argument.mid(2).section('=', 0, 0);
        const bool inline_ = argument.contains('=');
        // It matters for every valued option, not only the wanted one: in "--unit 50 a.shp out"
        // the 50 must be passed over, or it would count as the first input and shift the rest.
        const bool takesValue = std::any_of(
            valued.begin(), valued.end(), [&](const auto& o) { return o.names().contains(name); });
        QString value;
        if (takesValue && !inline_ && k + 1 < arguments.size()) {
            // Moving k on consumes the value here, so a value such as the -100,40 of --origin is
            // not seen as a positional argument on the next turn.
            value = arguments[++k];
        } else if (inline_) {
            // Everything after the first "=" is kept, later ones included: --open-option=A=B gives
            // "A=B".
            value = argument.section('=', 1);
        }
        // Compares against all names of the option, so --oo and --open-option fill the same list.
        if (option.names().contains(name)) {
            pending.push_back(value.toStdString());
        }
    }
    // With no positional argument there is no last entry, and back() below would be undefined. The
    // caller reports the missing arguments from the parser's own list.
    if (perPositional.empty()) {
        return perPositional;
    }
    // The output's own and the trailing ones: for inputs without any.
    std::vector<std::string> trailing = perPositional.back();
    // For "a --layer x b --layer y out --layer z" the entries are {}, {x}, {y} and pending is {z}.
    // trailing becomes {y, z}; once the output's entry is gone, a takes {y, z} and b keeps {x}.
    trailing.insert(trailing.end(), pending.begin(), pending.end());
    perPositional.pop_back();
    for (std::vector<std::string>& layers : perPositional) {
        if (layers.empty()) {
            layers = trailing;
        }
    }
    return perPositional;
}

// GDAL's programs take options after one dash (-where, -t_srs); ours take
// two. The ogr2ogr names that have a counterpart here, and what it is.
const std::map<QString, QString>& GdalHabits() {
    // Keys are written without their dash, as RefuseSingleDashWords captures them. A value that
    // starts with "--" is offered as the option to use instead; other text is shown as a plain
    // note.
    static const std::map<QString, QString> habits{
        {"where", "--where"},     {"t_srs", "--projection"},
        {"s_srs", "--input-crs"}, {"a_srs", "--input-crs"},
        {"oo", "--open-option"},  {"q", "--quiet"},
        {"quiet", "--quiet"},     {"simplify", "--simplify"},
        {"sql", "--where"},       {"progress", "mapmake shows progress unless --quiet"}};
    return habits;
}

// Throws EUsage for a word after one dash, such as -where, which the parser
// would take for the short options -w -h -e -r -e: "Unknown option -where
// (did you mean --where?)". Values of valued options are passed over (an
// --origin of -100,40).
void RefuseSingleDashWords(const QStringList& arguments, const QList<QCommandLineOption>& all) {
    // A letter must follow the dash, so -100,40 and -5 do not match, and neither does a word
    // holding "=", a dot or a further dash.
    static const QRegularExpression word("^-([A-Za-z][A-Za-z0-9_]*)$");
    QList<QCommandLineOption> valued;
    // An option takes a value exactly when it was declared with a value name; flags such as
    // --quiet have none.
    std::copy_if(all.begin(), all.end(), std::back_inserter(valued),
                 [](const QCommandLineOption& o) { return !o.valueName().isEmpty(); });
    for (int k = 1; k < arguments.size(); ++k) {
        const QString& argument = arguments[k];
        // After a bare "--" all words are positional, so a file named like -where can still be
        // given there.
        if (argument == "--") {
            return;
        }
        if (argument.startsWith("--")) {
            const QString name = argument.mid(2).section('=', 0, 0);
            const bool takesValue = !argument.contains('=') &&
                                    std::any_of(valued.begin(), valued.end(), [&](const auto& o) {
                                        return o.names().contains(name);
                                    });
            // Steps over the separate value, so that a value which looks like a single-dash word
            // is not refused. With "=" in the argument the value is already part of it.
            k += takesValue ? 1 : 0;
            continue;
        }
        const QRegularExpressionMatch match = word.match(argument);
        // -h is let through for the parser, as the short form of help.
        if (!match.hasMatch() || match.captured(1) == "h") {
            continue;
        }
        const QString name = match.captured(1);
        const auto habit = GdalHabits().find(name);
        const bool ours = std::any_of(all.begin(), all.end(),
                                      [&](const auto& o) { return o.names().contains(name); });
        // The table of GDAL names comes first, then mapmake's own names, then the general hint. So
        // -oo suggests --open-option, -progress shows its note, -threads suggests --threads, and
        // -xyz points to --help.
        const QString hint = habit != GdalHabits().end() && habit->second.startsWith("--")
                                 ? " (did you mean " + habit->second + "?)"
                             : habit != GdalHabits().end() ? " (" + habit->second + ")"
                             : ours                        ? " (did you mean --" + name + "?)"
                                    : QString(" (mapmake's options start with two dashes; see "
                                              "--help)");
        throw EUsage(("Unknown option " + argument + hint).toStdString());
    }
}

// mapmake's options, in the order --help lists them.
QList<QCommandLineOption> MapmakeOptions() {
    // In these declarations the third argument is the value name, which decides whether the option
    // takes a value, and the fourth is the default that parser.value() gives when the option is
    // absent.
    const QCommandLineOption projection(
        "projection",
        "Planar projection of the map: EPSG:n, a PROJ string or WKT (default EPSG:3857, Web "
        "Mercator).",
        "CRS", "EPSG:3857");
    const QCommandLineOption unit(
        "unit", "The size of one map unit in the projection's units (default 100).", "SIZE", "100");
    // Has no default value here, so that isSet tells whether the user gave one; --part and --stage
    // depend on that.
    const QCommandLineOption origin("origin",
                                    "The point, in degrees of WGS 84, that becomes map (0, 0): "
                                    "the top-left corner of the viewer's start view (default: "
                                    "the north-west corner of the data).",
                                    "LON,LAT");
    const QCommandLineOption layer(
        "layer",
        "Read only this layer of the input that follows; may be repeated. Given after the "
        "last input, or before the only one, it is for every input that has none of its own "
        "(default: every layer).",
        "NAME");
    // The short name lets --oo work as well. Code that looks for this option must compare against
    // names(), not a single string.
    const QCommandLineOption openOption(
        QStringList{"open-option", "oo"},
        "Open the input that follows with the GDAL open option NAME=VALUE, as ogr2ogr's -oo "
        "(GEOM_POSSIBLE_NAMES=wkt_geom for a CSV that QGIS wrote); may be repeated. Given after "
        "the last input, or before the only one, it is for every input that has none of its own.",
        "NAME=VALUE");
    const QCommandLineOption where(
        "where",
        "Read only the features for which this attribute filter holds, in OGR SQL as "
        "ogr2ogr's -where takes it (\"population > 1e6\"), in every layer read.",
        "SQL");
    const QCommandLineOption inputCrs(
        "input-crs",
        "The coordinate system of inputs that name none (default EPSG:4326, longitude and "
        "latitude).",
        "CRS", "EPSG:4326");
    const QCommandLineOption keyFile(
        "key-file",
        "Take the map key from FILE, a settings file with MasterKey= in section [map], such as "
        "an earlier build's mapview.ini (default: a new key from the system's secure random "
        "source). The key is never printed. The cipher hides a map from casual viewing only: "
        "anyone with the map files can recover its key, so a map that must stay private needs "
        "file permissions or encryption at rest.",
        "FILE");
    const QCommandLineOption simplify(
        "simplify", "Simplify lines (Douglas-Peucker) where a connected group of lines needs "
                    "more than one path of 255 points in its cell; the default keeps every "
                    "point.");
    // The default is this machine's own core count, so --help shows a different number from one
    // machine to the next.
    const QCommandLineOption threads("threads",
                                     "Build on N threads (default: one per core; never more "
                                     "threads than the cores mapmake may run on). The map is the "
                                     "same whatever N.",
                                     "N", QString::number(UsableCoreCount()));
    const QCommandLineOption blockTiles(
        "block-tiles",
        "Build light parts of the map in blocks of N x N tile positions (default 4). Memory "
        "follows the few MiB of records in work, not the input or its density; the map is "
        "the same whatever N.",
        "N", "4");
    const QCommandLineOption mergePoints(
        "merge-points",
        "Keep one of the point features that lie within D map units of each other in a cell "
        "(default: keep every one). Each point takes a tile of its own where a cell holds "
        "several; the summary names the positions that need the most tiles.",
        "D");
    const QCommandLineOption part(
        "part",
        "Build only part K of N (from 1) into OUTPUT_FOLDER: a share of the map's blocks of "
        "about a part's share of the work. Every part reads the whole input. Needs --origin "
        "and --key-file, the same for every part. Join the parts with --merge.",
        "K/N");
    // A flag without a value name: the folders after it are ordinary positional arguments, the
    // output first.
    const QCommandLineOption merge(
        "merge",
        "Join part folders into one map: mapmake --merge OUTPUT_FOLDER PART_FOLDER... Give "
        "every part of one --part run, each once.");
    const QCommandLineOption stage(
        "stage",
        "Run one task of a staged build, for a cluster or a batch system: read:K/N reads the "
        "K-th of N runs of the input, build:K/N builds the K-th of N shares of the blocks once "
        "every read task is done, commit writes the map once every build task is done. Give "
        "every task the same options, inputs, OUTPUT_FOLDER and --work; needs --origin and "
        "--key-file.",
        "STAGE");
    const QCommandLineOption work(
        "work", "With --stage: the folder the tasks share, on storage every task sees.", "DIR");
    const QCommandLineOption quiet("quiet", "No progress on standard error.");
    // An option declared above but not listed here stays unknown to the parser. "layer" and
    // "open-option" must remain in the list, since WithInputs looks them up by name and expects to
    // find them.
    return {projection, unit,    origin,   layer,   openOption, where,
            inputCrs,   keyFile, simplify, threads, blockTiles, mergePoints,
            part,       merge,   stage,    work,    quiet};
}

// The settings every build takes, from the parsed command line.
// The arguments' bytes as the system gave them. Qt decodes arguments as
// UTF-8, which turns bytes that are not UTF-8 into U+FFFD: a file named so
// would not be found, and an output named so would be written elsewhere.
// Each path goes back to its own bytes by the text it decoded to.
class TArgumentBytes {
public:
    TArgumentBytes(int argc, char** argv) {
        for (int k = 1; k < argc; ++k) {
            const std::string raw = argv[k];
            Add(raw);
            // --option=VALUE: the value is a text of its own.
            const std::size_t equals = raw.find('=');
            // Only --option=VALUE is split. In "--key-file FILE" the value is an argument of its
            // own and is already stored whole.
            if (raw.rfind("--", 0) == 0 && equals != std::string::npos) {
                Add(raw.substr(equals + 1));
            }
        }
    }

    // The bytes of the argument that decoded to text.
    std::string Path(const QString& text) const {
        // Checked only when a path is asked for, so a clash between arguments that are not used as
        // paths does no harm.
        if (Ambiguous.count(text) > 0) {
            throw EUsage("Two arguments differ only in bytes that are not UTF-8 (\"" +
                         ShortenedForMessage(text.toStdString()) +
                         "\"), and mapmake cannot tell them apart; rename one");
        }
        const auto found = Bytes.find(text);
        // Text that matches no argument, such as the value of an option that was not given, has no
        // bytes to recover and is returned as UTF-8.
        return found != Bytes.end() ? found->second : text.toStdString();
    }

private:
    void Add(const std::string& raw) {
        const QString text = QString::fromLocal8Bit(raw.data(), static_cast<qsizetype>(raw.size()));
        // emplace keeps the first bytes stored for a text. The same argument given twice is no
        // clash; two names that differ only in one undecodable byte both decode to the same U+FFFD
        // text and are marked ambiguous.
        const auto [at, added] = Bytes.emplace(text, raw);
        if (!added && at->second != raw) {
            Ambiguous.insert(text);
        }
    }

    std::map<QString, std::string> Bytes;
    std::set<QString> Ambiguous;
};

// Reads what does not depend on the mode, so a malformed --unit or --threads is refused with
// --merge too. The parser must already have processed the arguments.
TOptions BuildSettings(const QCommandLineParser& parser, const TArgumentBytes& bytes) {
    TOptions options;
    options.Build.Source.Projection = parser.value("projection").toStdString();
    options.Build.Source.InputCrs = parser.value("input-crs").toStdString();
    options.Build.Source.Where = parser.value("where").toStdString();
    options.Build.Unit = ParseNumber(parser.value("unit").toStdString(), "--unit");
    // Also catches a size too small for a double, such as 1e-999 when it has been read as 0.
    if (options.Build.Unit <= 0) {
        throw EUsage("Option --unit needs a size above 0");
    }
    // Left unset when the option is absent, which is how WithInputs knows that a part or a stage
    // lacks its origin.
    if (parser.isSet("origin")) {
        options.Build.Origin = ParseOrigin(parser.value("origin").toStdString());
    }
    options.Build.KeyFile = bytes.Path(parser.value("key-file"));
    options.Quiet = parser.isSet("quiet");
    options.Build.Simplify = parser.isSet("simplify");
    // Threads past the cores mapmake may run on would only wait, each with
    // its buffers: a small input on --threads 1024 would take gigabytes.
    options.Build.Threads =
        std::min(static_cast<std::size_t>(
                     ParseCount(parser.value("threads").toStdString(), "--threads", 1, 1024)),
                 UsableCoreCount());
    options.Build.BlockTiles = static_cast<int>(
        ParseCount(parser.value("block-tiles").toStdString(), "--block-tiles", 1, 1024));
    // Without the option MergePoints keeps the value TOptions gives it; 0 cannot be asked for
    // explicitly.
    if (parser.isSet("merge-points")) {
        options.Build.MergePoints =
            ParseNumber(parser.value("merge-points").toStdString(), "--merge-points");
        if (options.Build.MergePoints <= 0) {
            throw EUsage("Option --merge-points needs a distance above 0");
        }
    }
    return options;
}

// --merge OUTPUT_FOLDER PART_FOLDER...: the parts go in options.Build.Inputs.
TOptions WithMergeFolders(const QCommandLineParser& parser, QStringList positional,
                          const TArgumentBytes& bytes, TOptions options) {
    if (positional.size() < 2) {
        throw EUsage("Give the OUTPUT_FOLDER and at least one PART_FOLDER to --merge");
    }
    if (parser.isSet("part") || parser.isSet("stage")) {
        throw EUsage("Give --merge alone, without --part or --stage");
    }
    // With --merge the output is the first folder, while a build has it last. Taking it out leaves
    // just the parts for the loop below; positional is a copy, so the parser's list is untouched.
    options.Build.Output = bytes.Path(positional.takeFirst());
    if (parser.isSet("layer") || parser.isSet("where")) {
        throw EUsage("--merge joins built parts; --layer and --where are for building");
    }
    for (const QString& folder : positional) {
        // The empty braces are the layer names, which a part folder does not have.
        options.Build.Inputs.push_back({bytes.Path(folder), {}});
    }
    return options;
}

// INPUT... OUTPUT_FOLDER, each input with the --layer names that belong to it.
TOptions WithInputs(const QCommandLineParser& parser, const QStringList& arguments,
                    const QList<QCommandLineOption>& all, QStringList positional,
                    const TArgumentBytes& bytes, TOptions options) {
    if (parser.isSet("stage")) {
        ParseStage(parser.value("stage").toStdString(), options);
        options.Work = bytes.Path(parser.value("work"));
        // Every task is a separate run. Left to the defaults, each would take a fresh random key,
        // so both key and origin have to be fixed by the user. An absent --work shows up here as
        // an empty path.
        if (parser.isSet("part") || options.Work.empty() || !options.Build.Origin ||
            options.Build.KeyFile.empty()) {
            throw EUsage("Option --stage needs --work, --origin and --key-file, the same for "
                         "every task, and no --part");
        }
    } else if (parser.isSet("work")) {
        throw EUsage("Option --work is for --stage");
    }
    if (parser.isSet("part")) {
        options.Build.Part = ParseShare(parser.value("part").toStdString(), "--part");
        // The same reason as for a stage: parts built with different keys or origins could not be
        // joined into one map.
        if (!options.Build.Origin || options.Build.KeyFile.empty()) {
            throw EUsage("Option --part needs --origin and --key-file, the same for every part, "
                         "so that the parts fit together");
        }
    }
    if (positional.size() < 2) {
        throw EUsage("Give at least one INPUT and the OUTPUT_FOLDER");
    }
    // Once the output is off the end, positional[k] is the k-th input and lines up with entry k of
    // the lists from ValuesOfInputs, which drops the output's entry as well.
    options.Build.Output = bytes.Path(positional.takeLast());
    QList<QCommandLineOption> valued;
    std::copy_if(all.begin(), all.end(), std::back_inserter(valued),
                 [](const QCommandLineOption& o) { return !o.valueName().isEmpty(); });
    // Dereferences the search result without a test, so it may be called only with names that are
    // in all.
    const auto named = [&all](const QString& name) {
        return *std::find_if(all.begin(), all.end(),
                             [&](const QCommandLineOption& o) { return o.names().contains(name); });
    };
    const std::vector<std::vector<std::string>> layers =
        ValuesOfInputs(arguments, valued, named("layer"));
    const std::vector<std::vector<std::string>> openOptions =
        ValuesOfInputs(arguments, valued, named("open-option"));
    // ValuesOfInputs counts positional arguments by its own walk, not by the parser's. The size
    // checks give an input no names, rather than reading past the end, should that walk have found
    // fewer.
    for (int k = 0; k < positional.size(); ++k) {
        TInput input{bytes.Path(positional[k]),
                     k < static_cast<int>(layers.size()) ? layers[k] : std::vector<std::string>{}};
        input.OpenOptions =
            k < static_cast<int>(openOptions.size()) ? openOptions[k] : std::vector<std::string>{};
        for (const std::string& option : input.OpenOptions) {
            // Refuses "NAME" and "=VALUE" but accepts "NAME=" with an empty value. front() is
            // reached only when the text holds a "=", so it is never called on an empty string.
            if (option.find('=') == std::string::npos || option.front() == '=') {
                throw EUsage("Option --open-option needs NAME=VALUE, not \"" +
                             ShortenedForMessage(option) + "\"");
            }
        }
        options.Build.Inputs.push_back(std::move(input));
    }
    return options;
}

} // namespace

TOptions ParseCommandLine(int argc, char** argv) {
    QStringList arguments;
    for (int k = 0; k < argc; ++k) {
        // Has to decode in the same way as TArgumentBytes::Add, because paths are later found
        // there by this text.
        arguments << QString::fromLocal8Bit(argv[k]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Builds a map folder for mapview (OUTPUT_FOLDER/map and OUTPUT_FOLDER/mapview.ini)\n"
        "from vector GIS data in any format GDAL reads: GeoJSON, TopoJSON, Shapefile,\n"
        "GeoPackage and more. Nothing is lost but the rounding to whole map units.\n"
        "Exit status: 0 built, 1 failure, 2 bad usage, 130 interrupted.");
    const QList<QCommandLineOption> all = MapmakeOptions();
    // Must come before the parser runs, which would split such a word into short options and
    // complain about the letters instead.
    RefuseSingleDashWords(arguments, all);
    parser.addOptions(all);
    parser.addPositionalArgument("INPUT", "GIS data to read; one or more.", "INPUT...");
    parser.addPositionalArgument("OUTPUT_FOLDER", "The map folder to write.");
    ParseProgramCommandLine(parser, arguments, "mapmake");

    // Built from argv rather than from arguments, whose decoding may already have lost bytes.
    const TArgumentBytes bytes(argc, argv);
    TOptions options = BuildSettings(parser, bytes);
    options.Merge = parser.isSet("merge");
    // Only the build path is given arguments and all: it needs the original order to share out
    // --layer and --open-option, while a merge goes by the positional folders alone.
    return options.Merge
               ? WithMergeFolders(parser, parser.positionalArguments(), bytes, std::move(options))
               : WithInputs(parser, arguments, all, parser.positionalArguments(), bytes,
                            std::move(options));
}

} // namespace mapview::make

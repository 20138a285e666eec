// Reads the index file as lines of 8-bit text, as a stream: memory holds a
// buffer and the current line, whatever the file's size.
//
// A line ends at LF or CR LF; a CR not followed by LF is dropped; a Ctrl-Z
// (26) at a line's start ends the file, and one inside a line ends that
// line's text, reading going on with the next line.
#pragma once

#include "storage/FileAccess.h"
#include "storage/IntegerText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mapview {

// One line of the index, split at its first two commas: the X and Y texts
// as they convert, and the name.
struct TIndexLine {
    TIntegerTextScanner X;
    TIntegerTextScanner Y;
    std::string Name;
    std::size_t Commas = 0; // of the line's first two, how many it held
    bool Empty = true;      // the line held no byte of text at all
};

class TIndexReader {
public:
    // The most of a name that is kept. A longer name gives a path longer
    // than any the system opens (TileFilePath refuses those), so its tile
    // keeps its place in the catalogue and has no files whichever bytes are
    // kept. X and Y texts convert exactly at any length
    // (TIntegerTextScanner). A line costs memory for these bounds, not for
    // its length.
    static constexpr std::size_t MaxNameBytes = std::size_t{1} << 20;

    // Reads file from its current position as lines are asked for. A read
    // failure is kept and raised, as EInOutError "I/O error N", only when
    // the lines reach the point where it happened: the lines before it are
    // read as usual. Holds file by reference.
    explicit TIndexReader(TReadFile& file);

    // True when no bytes are left or the next byte is Ctrl-Z.
    bool AtEnd();

    // The next line, without its line end.
    TIndexLine ReadLine();

private:
    // Makes the next bytes available unless the file has ended or failed.
    void Refill();
    void ThrowIfFailed() const;

    TReadFile& File;
    std::vector<char> Buffer;
    std::size_t Pos = 0;
    std::size_t Filled = 0;
    bool Ended = false;
    int ReadError = 0; // the system's error number of a failed read, or 0
};

} // namespace mapview

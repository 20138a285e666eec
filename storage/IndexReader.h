// Reads the index file as lines of 8-bit text.
//
// A line ends at LF or CR LF; a CR not followed by LF is dropped; a Ctrl-Z
// (26) at a line's start ends the file, and one inside a line ends that
// line's text, reading going on with the next line.
#pragma once

#include "storage/FileAccess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mapview {

class TIndexReader {
public:
    // Reads the whole file at once, so the caller can size the catalogue
    // before loading it. A read failure is kept and raised, as EInOutError
    // "I/O error N", only when the lines reach the point where it happened:
    // the lines before it are read as usual.
    explicit TIndexReader(TReadFile& file);

    // No more than this many lines can follow.
    std::size_t LineCountBound() const { return LineEnds + 1; }

    // True when no bytes are left or the next byte is Ctrl-Z.
    bool AtEnd();

    // The next line, without its line end.
    std::string ReadLine();

private:
    void ThrowIfFailed() const;

    std::vector<char> Text;
    std::size_t Pos = 0;
    std::size_t LineEnds = 0;
    int ReadError = 0; // the system's error number of a failed read, or 0
};

} // namespace mapview

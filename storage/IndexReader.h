// Reads the index file as lines of 8-bit text, as a stream: memory holds a
// buffer and the current line, whatever the file's size.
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
    // Text kept at most of each of a line's three fields (X, Y and the name,
    // parted by its first two commas): a name longer than this could not
    // name a file on any system (paths end at a few KiB), nor a number this
    // long be one that fits, so a longer field is read to its end and taken
    // as its first MaxFieldBytes bytes. A line costs memory for these, not
    // for its length.
    static constexpr std::size_t MaxFieldBytes = std::size_t{1} << 20;

    // Reads file from its current position as lines are asked for. A read
    // failure is kept and raised, as EInOutError "I/O error N", only when
    // the lines reach the point where it happened: the lines before it are
    // read as usual. Holds file by reference.
    explicit TIndexReader(TReadFile& file);

    // True when no bytes are left or the next byte is Ctrl-Z.
    bool AtEnd();

    // The next line, without its line end.
    std::string ReadLine();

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

// Reads the index file as lines of 8-bit text.
//
// A line ends at LF or CR LF; a CR not followed by LF is dropped; a Ctrl-Z
// (26) at a line's start ends the file, and one inside a line ends that
// line's text, reading going on with the next line.
#pragma once

#include "FileAccess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mapview {

class TIndexReader {
public:
    // Reads through file, which must outlive the reader. Read failures throw
    // EInOutError "I/O error N".
    explicit TIndexReader(TReadFile& file) : File(file) {}

    // True when no bytes are left or the next byte is Ctrl-Z.
    bool AtEnd();

    // The next line, without its line end.
    std::string ReadLine();

private:
    // The next byte, or -1 at the end of the file.
    int Peek();
    void Fill();

    TReadFile& File;
    std::vector<char> Buffer = std::vector<char>(64 * 1024);
    std::size_t Start = 0;
    std::size_t End = 0;
    bool Exhausted = false;
};

} // namespace mapview

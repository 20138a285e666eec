#include "storage/IndexReader.h"

#include "storage/Errors.h"
#include "storage/MapFormat.h"

#include <algorithm>

namespace mapview {

TIndexReader::TIndexReader(TReadFile& file) {
    constexpr std::size_t Chunk = 64 * 1024;
    for (;;) {
        const std::size_t old = Text.size();
        Text.resize(old + Chunk);
        const std::int64_t got = file.Read(Text.data() + old, Chunk);
        Text.resize(old + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
        if (got < 0) {
            ReadError = file.LastError();
        }
        if (got <= 0) {
            break;
        }
    }
    LineEnds = static_cast<std::size_t>(std::count(Text.begin(), Text.end(), '\n'));
}

void TIndexReader::ThrowIfFailed() const {
    if (ReadError != 0) {
        throw EInOutError(InOutErrorText(ReadError), ReadError);
    }
}

bool TIndexReader::AtEnd() {
    if (Pos == Text.size()) {
        ThrowIfFailed(); // the file goes on past what could be read
        return true;
    }
    return Text[Pos] == IndexEndOfFile;
}

std::string TIndexReader::ReadLine() {
    std::string line;
    bool textEnded = false; // a Ctrl-Z inside the line ends its text
    while (Pos < Text.size()) {
        // Take the plain run up to the next special byte in one step.
        std::size_t end = Pos;
        while (end < Text.size() && Text[end] != '\n' && Text[end] != '\r' &&
               Text[end] != IndexEndOfFile) {
            ++end;
        }
        if (!textEnded) {
            line.append(Text.data() + Pos, end - Pos);
        }
        Pos = end;
        if (Pos == Text.size()) {
            break;
        }
        const char c = Text[Pos++];
        if (c == '\n') {
            return line;
        }
        if (c == IndexEndOfFile) {
            textEnded = true;
        }
        // A CR is dropped; when an LF follows, that LF ends the line.
    }
    ThrowIfFailed(); // the line was cut short by the failed read
    return line;
}

} // namespace mapview

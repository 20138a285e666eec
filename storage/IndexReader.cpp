#include "IndexReader.h"

#include "Errors.h"
#include "TileCatalogue.h"

namespace mapview {

void TIndexReader::Fill() {
    if (Start < End || Exhausted) {
        return;
    }
    const std::int64_t got = File.Read(Buffer.data(), Buffer.size());
    if (got < 0) {
        const int error = File.LastError();
        throw EInOutError(InOutErrorText(error), error);
    }
    Start = 0;
    End = static_cast<std::size_t>(got);
    Exhausted = got == 0;
}

int TIndexReader::Peek() {
    Fill();
    return Start < End ? static_cast<unsigned char>(Buffer[Start]) : -1;
}

bool TIndexReader::AtEnd() {
    const int next = Peek();
    return next < 0 || next == IndexEndOfFile;
}

std::string TIndexReader::ReadLine() {
    std::string line;
    bool textEnded = false; // a Ctrl-Z inside the line ends its text
    for (;;) {
        Fill();
        if (Start == End) {
            return line;
        }
        // Copy the plain run up to the next special byte in one step.
        std::size_t i = Start;
        while (i < End && Buffer[i] != '\n' && Buffer[i] != '\r' && Buffer[i] != IndexEndOfFile) {
            ++i;
        }
        if (!textEnded) {
            line.append(Buffer.data() + Start, i - Start);
        }
        Start = i;
        if (Start == End) {
            continue;
        }
        const char c = Buffer[Start++];
        if (c == '\n') {
            return line;
        }
        if (c == IndexEndOfFile) {
            textEnded = true;
        }
        // A CR is dropped; when an LF follows, that LF ends the line.
    }
}

} // namespace mapview

#include "storage/IndexReader.h"

#include "storage/Errors.h"
#include "storage/MapFormat.h"

#include <algorithm>

namespace mapview {

namespace {
constexpr std::size_t Chunk = 64 * 1024;
} // namespace

TIndexReader::TIndexReader(TReadFile& file) : File(file), Buffer(Chunk) {}

void TIndexReader::Refill() {
    if (Pos < Filled || Ended) {
        return;
    }
    Pos = 0;
    Filled = 0;
    const std::int64_t got = File.Read(Buffer.data(), Buffer.size());
    if (got < 0) {
        ReadError = File.LastError();
    }
    if (got <= 0) {
        Ended = true;
        return;
    }
    Filled = static_cast<std::size_t>(got);
}

void TIndexReader::ThrowIfFailed() const {
    if (ReadError != 0) {
        throw EInOutError(InOutErrorText(ReadError), ReadError);
    }
}

bool TIndexReader::AtEnd() {
    Refill();
    if (Pos == Filled) {
        ThrowIfFailed(); // the file goes on past what could be read
        return true;
    }
    return Buffer[Pos] == IndexEndOfFile;
}

std::string TIndexReader::ReadLine() {
    std::string line;
    bool textEnded = false;    // a Ctrl-Z inside the line ends its text
    int commas = 0;            // the first two part the fields X, Y and the name
    std::size_t fieldFrom = 0; // where the current field starts in line
    for (;;) {
        Refill();
        if (Pos == Filled) {
            break;
        }
        // Take the plain run up to the next special byte in one step.
        const char* const start = Buffer.data() + Pos;
        const char* const stop = Buffer.data() + Filled;
        const char* end = std::find_if(start, stop, [&](char c) {
            return c == '\n' || c == '\r' || c == IndexEndOfFile || (c == ',' && commas < 2);
        });
        if (!textEnded && line.size() - fieldFrom < MaxFieldBytes) {
            line.append(start, std::min<std::size_t>(static_cast<std::size_t>(end - start),
                                                     MaxFieldBytes - (line.size() - fieldFrom)));
        }
        Pos += static_cast<std::size_t>(end - start);
        if (end == stop) {
            continue; // the line goes on in the next chunk
        }
        const char c = Buffer[Pos++];
        if (c == ',') {
            if (!textEnded) {
                line += c;
                ++commas;
                fieldFrom = line.size();
            }
            continue;
        }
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

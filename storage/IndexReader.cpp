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

TIndexLine TIndexReader::ReadLine() {
    TIndexLine line;
    bool textEnded = false; // a Ctrl-Z inside the line ends its text
    // Bytes go to the field the commas so far make current.
    const auto keep = [&](const char* from, std::size_t count) {
        if (textEnded || count == 0) {
            return;
        }
        line.Empty = false;
        if (line.Commas == 0) {
            line.X.Feed(std::string_view(from, count));
        } else if (line.Commas == 1) {
            line.Y.Feed(std::string_view(from, count));
        } else if (line.Name.size() < MaxNameBytes) {
            line.Name.append(from, std::min(count, MaxNameBytes - line.Name.size()));
        }
    };
    for (;;) {
        Refill();
        if (Pos == Filled) {
            break;
        }
        // Take the plain run up to the next special byte in one step.
        const char* const start = Buffer.data() + Pos;
        const char* const stop = Buffer.data() + Filled;
        const char* end = std::find_if(start, stop, [&](char c) {
            return c == '\n' || c == '\r' || c == IndexEndOfFile || (c == ',' && line.Commas < 2);
        });
        keep(start, static_cast<std::size_t>(end - start));
        Pos += static_cast<std::size_t>(end - start);
        if (end == stop) {
            continue; // the line goes on in the next chunk
        }
        const char c = Buffer[Pos++];
        if (c == ',') {
            if (!textEnded) {
                line.Empty = false;
                ++line.Commas;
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

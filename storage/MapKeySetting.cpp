#include "storage/MapKeySetting.h"

#include "storage/Errors.h"

#include <ini.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>

namespace mapview {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// What inih hands over while it reads the settings text.
struct TKeySearch {
    std::optional<TMasterKey> Key;
    bool Malformed = false; // the first entry is not a key
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
    auto& search = *static_cast<TKeySearch*>(user);
    // The first entry of the section counts; section and entry names match
    // whatever their case, blanks around them aside.
    if (search.Key || search.Malformed || !EqualsIgnoringCase(TrimLine(section), "map") ||
        !EqualsIgnoringCase(TrimLine(name), "MasterKey")) {
        return 1;
    }
    const std::string_view text = TrimLine(value);
    TMasterKey key{};
    bool valid = text.size() == 16;
    for (std::size_t i = 0; valid && i < 8; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        key[i] = static_cast<std::uint8_t>(valid ? high * 16 + low : 0);
    }
    // No exception may pass through inih, which is C: the caller raises it.
    search.Malformed = !valid;
    if (valid) {
        search.Key = key;
    }
    return 1;
}

// The entry from the settings text, read with inih; lines end at LF, CR LF
// or CR alone. Lines inih cannot read are passed over, as they were never
// the entry.
std::optional<TMasterKey> ParseMasterKey(std::string text, const std::string& path) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r') {
            if (k + 1 < text.size() && text[k + 1] == '\n') {
                continue;
            }
            lines += '\n';
        } else {
            lines += text[k];
        }
    }
    TKeySearch search;
    ::ini_parse_string(lines.c_str(), &OnEntry, &search);
    if (search.Malformed) {
        throw ESettingError("Entry \"MasterKey\" in section [map] of file \"" + MessagePath(path) +
                            "\" is not 16 hexadecimal digits");
    }
    return search.Key;
}

// The settings file's entry; nullopt for a file without one, or for no file
// at all when mayBeMissing.
std::optional<TMasterKey> ReadEntry(const std::string& path, TFileSystem& files,
                                    bool mayBeMissing) {
    int openError = 0;
    const auto file = files.OpenRead(path, openError);
    if (!file) {
        if (mayBeMissing && openError == ENOENT) {
            return std::nullopt;
        }
        throw EFOpenError("Cannot open file \"" + MessagePath(path) + "\". " +
                          SystemErrorText(openError));
    }
    return ParseMasterKey(ReadSmallTextFile(path, *file, "Settings file"), path);
}

} // namespace

TMasterKey ReadMasterKeySetting(const std::string& path, TFileSystem& files) {
    return ReadEntry(path, files, /*mayBeMissing=*/true).value_or(TMasterKey{});
}

std::optional<TMasterKey> FindMasterKeySetting(const std::string& path, TFileSystem& files) {
    return ReadEntry(path, files, /*mayBeMissing=*/false);
}

void KeepKeyOutOfCoreDumps() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

std::string KeyDoesNotFitText(const TMasterKey& key) {
    if (key == TMasterKey{}) {
        return std::string("There is no key in ") + SettingsFileName +
               ", and the map looks enciphered with one";
    }
    return std::string("The key in ") + SettingsFileName +
           " does not fit this map: its grids decipher to noise";
}

std::string MasterKeyText(const TMasterKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : key) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TMasterKey RandomMasterKey() {
    TMasterKey key{};
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = ::getrandom(key.data() + done, key.size() - done, 0);
        if (n < 0 && errno != EINTR) {
            throw EMapError(std::string("Cannot draw a random key: ") + std::strerror(errno));
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return key;
}

} // namespace mapview

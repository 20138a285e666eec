// Where the map key comes from: the settings file beside the program's
// working directory, never the code.
#pragma once

#include "storage/U_Quill.h"

#include <optional>
#include <string>

namespace mapview {

// The settings file the viewer and the tools read, in the working directory.
inline constexpr const char* SettingsFileName = "mapview.ini";

// Reads entry MasterKey of section [map] from the INI file at path: 16
// hexadecimal digits, byte 0 first ("0123456789abcdef" gives byte 0 = 0x01).
// Section and entry names match case-insensitively; lines starting with ';'
// or '#' are comments; the first MasterKey of the section counts.
//
// Lines may end in LF, CR LF or CR alone, and a UTF-8 byte-order mark is
// skipped.
//
// No file, no section or no entry: eight zero bytes. A malformed entry, or a
// file that is not a regular file, is larger than 64 KB or is not text
// (UTF-16, NUL bytes) throws ESettingError; a file that exists but cannot be
// opened or read throws EFOpenError or EInOutError (a link that loops, for
// one). A refused file never passes for one without a key. No message ever
// holds the key's text.
TMasterKey ReadMasterKeySetting(const std::string& path = SettingsFileName,
                                TFileSystem& files = SystemFileSystem());

// The same entry from a file that must exist, for callers to whom a missing
// entry is an error rather than the zero key: nullopt when the file has no
// such entry. Throws as ReadMasterKeySetting does.
std::optional<TMasterKey> FindMasterKeySetting(const std::string& path,
                                               TFileSystem& files = SystemFileSystem());

// For every process that holds a map key: no core file, which would hold the
// key, and no other process of the user reading this one's memory (as
// ssh-agent does). Call first thing in main.
void KeepKeyOutOfCoreDumps();

// A new key from the system's secure random source (getrandom). Throws
// EMapError when the system cannot give one.
TMasterKey RandomMasterKey();

// The one line that explains a map deciphered with another key than its
// own (see LooksDecipheredWithAnotherKey): key is the one that was used,
// all zero when the settings file gave none. Never shows a key.
std::string KeyDoesNotFitText(const TMasterKey& key);

// The entry's text for key: 16 lowercase hexadecimal digits. For tools that
// write a settings file.
std::string MasterKeyText(const TMasterKey& key);

} // namespace mapview

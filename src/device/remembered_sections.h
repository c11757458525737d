// The sections enumeration gave boards in this run that the board INI file could not
// record (it cannot be written, or does not parse). They keep each board its number for
// the rest of the run, as the file would have: a lookup by serial, and the section's
// type for the choice of a free section. Shared by every thread of the process.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// Section `index` belongs to the board with this USB serial and type text; replaces what
// was remembered for that index or serial.
void rememberSection(int32_t index, const std::string& serial, const std::string& type);
// The remembered section of a serial; -1 when none.
int32_t rememberedSection(const std::string& serial);
// True, with the type in `type`, when section `index` is remembered.
bool rememberedType(int32_t index, std::string& type);
// Forgets everything (tests).
void forgetRememberedSections();

}  // namespace korvel

// Board enumeration: the USB serials of the attached boards in the order of their lasting
// places (INI sections) in the board INI file, giving a place to every new board.
#pragma once

#include <string>
#include <vector>

namespace korvel {

// Empties `serials`, then fills it with the attached boards' USB serials, smallest INI
// index first (boards left without a section, index -1, come first). A board that fails
// to open other than busy is left out. Writes "serial" and "type" of newly taken sections.
void enumerateBoards(std::vector<std::string>& serials);

}  // namespace korvel

// The log line of a board that enumeration sees but cannot open: what failed, why, and
// what to do about it. Each board's cause is told once, until the board opens again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// Before an open: forgets what an earlier open left.
void beginOpen();
// After an open of the board with this USB serial gave `result` (a result code): logs
// at level 75 when the open failed for a cause not yet told for this board; a board this
// process holds itself is busy without a line. A busy board is told by tellOpenFailures.
// A board whose HID open succeeded but whose start-up failed is told by its port, with
// the code and what to do about it. An open that succeeded forgets the board.
void noteOpenResult(const std::string& serial, int32_t result);

// Tells the busy boards noted since the last call, each with the process that holds it
// when the bounded search finds one. The search may take some milliseconds: the caller
// holds no lock that others wait for (not the board registry's).
void tellOpenFailures();

// Boards whose USB serial cannot be read (their records have none, as when this process
// may not open them) are not in the enumeration's list: tries each such board's path once
// and logs why it cannot be opened, at level 75, once per board and cause (a busy one by
// tellOpenFailures). Returns how many such boards there are.
int32_t noteUnreadableBoards(const std::vector<uint32_t>& ids);

// The number of attached boards the last enumeration saw, opened or not.
int32_t boardsSeen();
void setBoardsSeen(int32_t count);

}  // namespace korvel

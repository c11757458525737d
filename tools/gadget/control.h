// Commands that change what the board sees while the gadget runs, so that a test can
// make the board speak unasked. One command a line; each gets one answer line on stdout,
// "ok" or "refused <why>" (a query answers with what it asked for):
//   input INDEX LEVEL      raw level (0 or 1) of an input
//   point TYPE INDEX RAW   raw level of any point; TYPE is its list, as in setPoint
//   notice CODE            an error notice (command 0), CODE a signed 8-bit value
//   burst N                N input reports of window 0 (1 to 1000)
//   outputs                "outputs L0 L1 ...": the raw levels the host has set
//   lastrequest            "lastrequest WHEN": when the board received the host's latest
//                          report, in nanoseconds as for await; 0 before the first
//   fault silence          no reply to any request, until "fault clear"
//   fault late MS          every reply MS (1 to 60000) milliseconds late
//   fault badcheck         every reply with a wrong check byte
//   fault preamble         every reply without its preamble byte
//   fault status CODE      every reply with this status, CODE a nonzero signed 8-bit value
//   fault clear            replies as they should be again
//   blockcrc broken|ok     the configuration block with a wrong CRC, or its right one
//   chatter MS             an input report every MS (1 to 60000) milliseconds; 0 stops it
//   clock SECONDS          moves the board's own clock SECONDS (0 to 86400) ahead: its
//                          watchdog runs out as if that time had passed
//   await TYPE INDEX AFTER waits up to 10 s until the host has changed a writable point
//                          later than AFTER; answers "ok LEVEL WHEN". AFTER and WHEN are
//                          nanoseconds of the machine's steady clock (CLOCK_MONOTONIC), WHEN
//                          the moment the gadget read the report that set LEVEL
// and, where the server gives them (WireCommands), what a broken or hostile device does on
// the wire:
//   raw LENGTH             an input report cut or padded to LENGTH bytes (0 to 64; 0 is a
//                          zero-length packet), after what the board has queued
//   flood RATE SECONDS     up to RATE unasked input reports a second (1 to 100000) for
//                          SECONDS (1 to 3600), as fast as the host takes them: what it
//                          does not take meanwhile the board does not keep
//   stall                  halts the IN endpoint: the host's transfer gets a stall
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "boardsim/board_model.h"
#include "gadget/output_log.h"

namespace korvel::gadget {

// The wire commands, as the server carries them out; any may be empty (refused).
struct WireCommands {
    std::function<void(std::vector<uint8_t> bytes)> sendRaw;
    std::function<void(long rate, long seconds)> flood;
    std::function<int()> stall;  // 0 once halted, else the errno (-1: the read succeeded)
};

// Carries out one command line and returns its answer (without a newline).
std::string runCommand(boardsim::BoardModel& board, OutputLog& outputs, const std::string& line,
                       const WireCommands* wire = nullptr);

// Runs the commands read from `fd` until it ends or fails.
void serveCommands(int fd, boardsim::BoardModel& board, OutputLog& outputs,
                   const WireCommands* wire = nullptr);

}  // namespace korvel::gadget

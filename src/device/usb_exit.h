// The end of the USB layer's process-wide state (its context and event thread), so that
// the library holding it can be unloaded without a thread left running its code.
#pragma once

namespace korvel {

// Every board must be closed first and the arrival notices stopped.
void exitUsb();

}  // namespace korvel

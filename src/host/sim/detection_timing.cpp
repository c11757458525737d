// Only in korvel-sim.so: tests run the detection timer's back-off in milliseconds
// instead of seconds and see every wait it starts.
#include <cstdint>

#include "host/detection_timer.h"

// Call before Load. onWait runs on the loop thread and must not call the plug-in.
extern "C" __attribute__((visibility("default"))) void KorvelSimDetectionTiming(
    int32_t millisecondsPerSecond, void (*onWait)(int32_t seconds)) {
    korvel::detectionTiming().millisecondsPerSecond = millisecondsPerSecond;
    korvel::detectionTiming().onWait = onWait;
}

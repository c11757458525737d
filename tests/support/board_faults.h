// The board faults of the two fault tables: firmware models on the simulated bus
// (tests/host/board_fault_sim_test.cpp) and gadget boards on the VM's real USB stack
// (tests/usb/fault_test.cpp). Each rig brings every kind of fault about in its own way (a
// switch with no default, so that the compiler flags a new kind until both handle it) and
// runs every case here that is not marked as possible on the other rig only.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

enum class BoardFault {
    Silence,          // no reply at all
    LateReplies,      // every reply `value` ms late
    BadCheckByte,     // every reply with a wrong check byte
    MissingPreamble,  // every reply without its preamble
    Status,           // every reply with status byte `value`
    // The configuration block's CRC broken; read at an open only, so the board is
    // re-plugged first.
    BadBlockCrc,
    HeldElsewhere,         // re-plugged, and opened by another process before the plug-in
    UnplugInATransaction,  // the board goes while the plug-in waits for a late reply
    ChatteringInput,       // input 6 bounces 200 times among reports every few milliseconds
    BurstOfReports,        // many unasked reports at once
};

// How the board comes back once its fault ends.
enum class ComesBack {
    // It never fails: slow or busy, but at work; no error of its own logged.
    StaysAtWork,
    // A time-out, a damaged reply or a failed open brings the quick passes, which open it
    // again within a step of the back-off.
    QuickPasses,
    // Stopped on a status of its own: the next pass opens it again, one another board
    // brings or the detection timer's, or it comes back on the bus after its watchdog
    // restarted it.
    NextPass,
};

enum class Rig { Simulated, Usb };

struct BoardFaultCase {
    std::string name;
    BoardFault fault;
    int value;  // the status byte or the lateness in ms; 0 for the other kinds
    // A log line holding this: "{n}" the board's number, "{serial}" its USB serial,
    // "{port}" its port; empty: none looked for.
    std::string log;
    // The failed status report's message; empty: the board stays at work.
    std::string message;
    ComesBack back;
    // Requests the board takes before the fault ends: for faults that leave no log line or
    // report to wait for, met by that many exchanges.
    int exchanges = 0;
    // In the USB rig's representative group, which runs on every build (the others on the
    // plain one only).
    bool representative = false;
    std::optional<Rig> onlyOn;  // possible on this rig only
};

inline void PrintTo(const BoardFaultCase& c, std::ostream* out) {
    *out << c.name;
}

namespace board_faults_detail {

inline BoardFaultCase status(int byte, const std::string& text, ComesBack back,
                             bool representative = false) {
    return {"status " + std::to_string(byte),
            BoardFault::Status,
            byte,
            "UsbDio {n} error " + std::to_string(byte) + " " + text,
            text,
            back,
            0,
            representative,
            std::nullopt};
}

inline const std::vector<BoardFaultCase>& allCases() {
    using B = BoardFault;
    using C = ComesBack;
    static const std::vector<BoardFaultCase> cases = {
        {"silence", B::Silence, 0, "UsbDio {n} error -103 Communication timeout",
         "Communication timeout", C::QuickPasses, 0, true, std::nullopt},
        // Later than one attempt's wait (100 ms), with attempts to spare on a loaded
        // machine: slow, but working.
        {"late replies within the attempts", B::LateReplies, 150, "", "", C::StaysAtWork, 6, false,
         std::nullopt},
        {"replies later than every attempt", B::LateReplies, 3000,
         "UsbDio {n} error -103 Communication timeout", "Communication timeout", C::QuickPasses, 0,
         false, std::nullopt},
        {"bad check byte", B::BadCheckByte, 0, "UsbDio {n} error -6 Message CRC invalid",
         "Message CRC invalid", C::QuickPasses, 0, true, std::nullopt},
        {"unplug in the middle of a transaction", B::UnplugInATransaction, 0,
         "UsbDio {n} error -103 Communication timeout", "Communication timeout", C::QuickPasses, 0,
         true, std::nullopt},
        {"missing preamble", B::MissingPreamble, 0, "UsbDio {n} error -3 Message missing preamble",
         "Message missing preamble", C::QuickPasses, 0, false, std::nullopt},
        // Statuses that tell of a damaged message end the thread as a damaged reply does.
        status(-1, "Device is busy", C::NextPass),
        status(-2, "Message size invalid", C::NextPass),
        status(-3, "Message missing preamble", C::QuickPasses),
        status(-4, "Message parameter count not as expected", C::NextPass),
        status(-5, "Message parameter type not as expected", C::NextPass),
        status(-6, "Message CRC invalid", C::QuickPasses),
        status(-7, "IO point number outside range", C::NextPass),
        status(-8, "Specified command invalid", C::NextPass),
        status(-9, "Timeout on i2c bus", C::NextPass),
        status(-10, "Detected IO expanders does not match expected", C::NextPass),
        status(-11, "invalid parameter value", C::NextPass),
        status(-12, "USB protocol error", C::NextPass),
        status(-13, "Flash memory read/write error", C::NextPass, true),
        status(-14, "Watchdog reset occured", C::NextPass, true),
        // A status byte no board should send is a failure all the same.
        status(-15, "Unknown Error", C::NextPass, true),
        status(5, "Unknown Error", C::NextPass, true),
        status(-128, "Unknown Error", C::NextPass, true),
        // Its re-opens fail with -13, told once with what to do.
        {"bad configuration block CRC", B::BadBlockCrc, 0,
         "usbdio board \"{serial}\" (port {port}) opens but its start-up fails: error -13 Flash "
         "memory read/write error; its configuration block is damaged; re-write it or replace "
         "the board",
         "Communication timeout", C::QuickPasses, 0, false, std::nullopt},
        {"busy: held by another process", B::HeldElsewhere, 0, "usbdio error -1 Device is busy \n",
         "Communication timeout", C::QuickPasses, 0, false, std::nullopt},
        {"chattering input", B::ChatteringInput, 0, "", "", C::StaysAtWork, 6, false, std::nullopt},
        {"burst of unasked reports", B::BurstOfReports, 0, "", "", C::StaysAtWork, 0, false,
         std::nullopt},
    };
    return cases;
}

}  // namespace board_faults_detail

// The cases a rig runs, in one order for both.
inline std::vector<BoardFaultCase> boardFaultCases(Rig rig) {
    std::vector<BoardFaultCase> cases;
    for (const BoardFaultCase& c : board_faults_detail::allCases()) {
        if (!c.onlyOn || *c.onlyOn == rig) {
            cases.push_back(c);
        }
    }
    return cases;
}

// The case's log line for the board with this number, USB serial and port.
inline std::string expectedLog(const BoardFaultCase& c, int number, const std::string& serial,
                               const std::string& port) {
    const std::pair<std::string, std::string> fills[] = {
        {"{n}", std::to_string(number)}, {"{serial}", serial}, {"{port}", port}};
    std::string text = c.log;
    for (const auto& [what, with] : fills) {
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
            text.replace(at, what.size(), with);
            at += with.size();
        }
    }
    return text;
}

}  // namespace korvel::test

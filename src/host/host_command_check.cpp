/*
 * Turns the parser's skip report into log lines, so that whoever sent a host command can see why
 * part of it had no effect. Single skipped elements are named by document line, a refusal by its
 * reason, and skipped outputs and disks only by count. The counts compare what the document named
 * with what the command holds, so both arguments must come from the same parse, before the command
 * is moved from.
 */
#include "host/host_command_check.h"

#include "board/module_id.h"
#include "host/host_service.h"

namespace korvel {
namespace {

void noteRefusal(const HostCommandSkips& skips) {
    // The meaning of detail depends on the refusal: the parse error for malformed, an element name
    // for nothingOurs.
    switch (skips.refusal) {
        case HostCommandSkips::Refusal::none:
            break;
        case HostCommandSkips::Refusal::empty:
            logMessage(50, "Host command refused: the document is empty");
            break;
        case HostCommandSkips::Refusal::malformed:
            logMessage(50, "Host command refused: %s; nothing done", skips.detail.c_str());
            break;
        case HostCommandSkips::Refusal::noElement:
            logMessage(50, "Host command refused: the document has no element; nothing done");
            break;
        case HostCommandSkips::Refusal::nothingOurs:
            logMessage(50,
                       "Host command refused: no Devices element with ID %u and no Storage "
                       "under <%s>; nothing done",
                       static_cast<unsigned>(kModuleId), skips.detail.c_str());
            break;
    }
}

void noteElements(const HostCommandSkips& skips) {
    for (const HostCommandSkips::Element& element : skips.elements) {
        if (element.kind == HostCommandSkips::Kind::device) {
            logMessage(50, "Host command: a Device at line %d skipped: it has no integer Number",
                       element.line);
        } else {
            // Any kind other than device gets this text, so a new Kind needs a branch of its own.
            logMessage(50,
                       "Host command: a PoE Port of board %d at line %d skipped: it needs "
                       "integer Number and Reset",
                       element.board, element.line);
        }
    }
}

}  // namespace

void noteRefusedParts(const HostCommandSkips& skips, const HostCommand& command) {
    noteElements(skips);
    noteRefusal(skips);
    // A refused document gets no counts below; its skipped elements are already logged by then.
    if (skips.refusal != HostCommandSkips::Refusal::none) {
        return;
    }
    // With 5 Output elements named and 3 taken, the line reads "2 of 5"; equal counts log nothing.
    const int outputs = static_cast<int>(command.outputs.size());
    if (outputs < skips.outputsNamed) {
        logMessage(50,
                   "Host command: %d of %d Output elements skipped: each needs integer Number, "
                   "Time, Milliseconds, Alarm and Action",
                   skips.outputsNamed - outputs, skips.outputsNamed);
    }
    const int disks = static_cast<int>(command.disks.size());
    if (disks < skips.disksNamed) {
        logMessage(50,
                   "Host command: %d of %d Disk elements skipped: each needs a Name and an "
                   "integer Alarm",
                   skips.disksNamed - disks, skips.disksNamed);
    }
}

}  // namespace korvel

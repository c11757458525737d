#include <tinyxml2.h>

#include "board/host_command.h"
#include "board/module_id.h"

namespace korvel {

// Printed by tinyxml2's printer straight away, the calls its document walk would make:
// the same bytes without building and freeing a tree for each switched output.
std::string buildTriggerEventXml(const TriggerEvent& event) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    printer.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    printer.OpenElement("Kalo", true);
    printer.OpenElement("Devices", true);
    printer.PushAttribute("ID", static_cast<unsigned>(kModuleId));
    printer.OpenElement("Device", true);
    printer.PushAttribute("Number", event.device);
    printer.OpenElement("Trigger", true);
    printer.OpenElement(event.isInput ? "Input" : "Output", true);
    printer.PushAttribute("Number", event.index);
    printer.PushAttribute("Alarm", event.alarm ? 1 : 0);
    printer.PushAttribute("Time", event.time);
    printer.PushAttribute("Milliseconds", event.milliseconds);
    printer.CloseElement(true);
    printer.CloseElement(true);
    printer.CloseElement(true);
    printer.CloseElement(true);
    printer.CloseElement(true);
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

}  // namespace korvel

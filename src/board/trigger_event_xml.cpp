/*
 * Renders one trigger event as a compact XML string, nesting Kalo, Devices, Device and Trigger
 * around one Input or Output element that carries the event's values.
 */
#include <tinyxml2.h>

#include "board/host_command.h"
#include "board/module_id.h"

namespace korvel {

std::string buildTriggerEventXml(const TriggerEvent& event) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.InsertEndChild(document.NewDeclaration());
    tinyxml2::XMLElement* kalo = document.NewElement("Kalo");
    document.InsertEndChild(kalo);
    tinyxml2::XMLElement* devices = document.NewElement("Devices");
    devices->SetAttribute("ID", kModuleId);
    kalo->InsertEndChild(devices);
    tinyxml2::XMLElement* device = document.NewElement("Device");
    device->SetAttribute("Number", event.device);
    devices->InsertEndChild(device);
    tinyxml2::XMLElement* trigger = document.NewElement("Trigger");
    device->InsertEndChild(trigger);
    tinyxml2::XMLElement* point = document.NewElement(event.isInput ? "Input" : "Output");
    point->SetAttribute("Number", event.index);
    // An int selects the overload that writes 1 or 0; a bool would be written as true or false.
    point->SetAttribute("Alarm", event.alarm ? 1 : 0);
    point->SetAttribute("Time", event.time);
    point->SetAttribute("Milliseconds", event.milliseconds);
    trigger->InsertEndChild(point);

    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    // The text is copied into the returned string here, since CStr points into the printer's own
    // buffer, which goes away on return.
    return printer.CStr();
}

}  // namespace korvel

/*
 * Parses a host command document a second time, with tinyxml2, to explain in the log what the
 * already parsed HostCommand lacks. A document refused as a whole gets one line and ends the
 * check. Otherwise the walk logs faulty Device and PoE Port elements by line number and tallies
 * outputs and disks, and the tallies are then compared with the command's lists.
 */
#include "host/host_command_check.h"

#include <tinyxml2.h>

#include <cstdint>
#include <new>

#include "board/module_id.h"
#include "host/host_service.h"

namespace korvel {

namespace {

using tinyxml2::XMLElement;

bool hasModuleId(const XMLElement& devices) {
    int id = 0;
    return devices.QueryIntAttribute("ID", &id) == tinyxml2::XML_SUCCESS &&
           id == static_cast<int>(kModuleId);
}

// Totals over the whole document. ownDevices and storages only show whether it holds anything for
// this plug-in; outputs and disks are compared with what the command took.
struct Census {
    int ownDevices = 0;  // "Devices" elements with the module identifier
    int storages = 0;
    int outputs = 0;  // "Output" elements of numbered boards
    int disks = 0;
};

void countDevices(const XMLElement& devices, Census& census) {
    for (const XMLElement* device = devices.FirstChildElement("Device"); device != nullptr;
         device = device->NextSiblingElement("Device")) {
        int number = 0;
        // The Output elements of such a Device stay out of the census, so this line covers them
        // and the total in check does not report them again.
        if (device->QueryIntAttribute("Number", &number) != tinyxml2::XML_SUCCESS) {
            logMessage(50, "Host command: a Device at line %d skipped: it has no integer Number",
                       device->GetLineNum());
            continue;
        }
        for (const XMLElement* trigger = device->FirstChildElement("Trigger"); trigger;
             trigger = trigger->NextSiblingElement("Trigger")) {
            for (const XMLElement* output = trigger->FirstChildElement("Output"); output;
                 output = output->NextSiblingElement("Output")) {
                ++census.outputs;
            }
        }
        for (const XMLElement* poe = device->FirstChildElement("PoE"); poe;
             poe = poe->NextSiblingElement("PoE")) {
            for (const XMLElement* port = poe->FirstChildElement("Port"); port;
                 port = port->NextSiblingElement("Port")) {
                if (port->Attribute("Number") == nullptr || port->Attribute("Reset") == nullptr) {
                    logMessage(50,
                               "Host command: a PoE Port of board %d at line %d skipped: it "
                               "needs integer Number and Reset",
                               number, port->GetLineNum());
                }
            }
        }
    }
}

void check(const char* text, size_t length, const HostCommand& command) {
    // tinyxml2 takes a length of size_t(-1) to mean null-terminated text, which the host does not
    // promise. In a 32-bit process a length word of 0xFFFFFFFF would be that value.
    if (text == nullptr || length == 0 || length == static_cast<size_t>(-1)) {
        logMessage(50, "Host command refused: the document is empty");
        return;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text, length) != tinyxml2::XML_SUCCESS) {
        logMessage(50, "Host command refused: %s; nothing done", document.ErrorStr());
        return;
    }
    const XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        logMessage(50, "Host command refused: the document has no element; nothing done");
        return;
    }
    Census census;
    for (const XMLElement* devices = root->FirstChildElement("Devices"); devices;
         devices = devices->NextSiblingElement("Devices")) {
        if (hasModuleId(*devices)) {
            ++census.ownDevices;
            countDevices(*devices, census);
        }
    }
    for (const XMLElement* storage = root->FirstChildElement("Storage"); storage;
         storage = storage->NextSiblingElement("Storage")) {
        ++census.storages;
        for (const XMLElement* disk = storage->FirstChildElement("Disk"); disk;
             disk = disk->NextSiblingElement("Disk")) {
            ++census.disks;
        }
    }
    // Either kind is enough: a document with only a Storage element is not refused, and Storage
    // needs no module ID.
    if (census.ownDevices == 0 && census.storages == 0) {
        logMessage(50,
                   "Host command refused: no Devices element with ID %u and no Storage under "
                   "<%s>; nothing done",
                   static_cast<unsigned>(kModuleId), root->Name());
        return;
    }
    const int outputs = static_cast<int>(command.outputs.size());
    // With 5 Output elements counted and 3 in command.outputs, the line says 2 of 5 skipped.
    if (outputs < census.outputs) {
        logMessage(50,
                   "Host command: %d of %d Output elements skipped: each needs integer Number, "
                   "Time, Milliseconds, Alarm and Action",
                   census.outputs - outputs, census.outputs);
    }
    const int disks = static_cast<int>(command.disks.size());
    // command.disks is the list before the disk port map lookup, so a well-formed Disk that the
    // map does not know is not counted as skipped here.
    if (disks < census.disks) {
        logMessage(50,
                   "Host command: %d of %d Disk elements skipped: each needs a Name and an "
                   "integer Alarm",
                   census.disks - disks, census.disks);
    }
}

}  // namespace

void noteRefusedParts(const char* text, size_t length, const HostCommand& command) {
    // handleHostCommand posts the orders after this call. Running out of memory here costs only
    // log lines; let through, it would end the Write before the orders were posted.
    try {
        check(text, length, command);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace korvel

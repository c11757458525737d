/*
 * Builds TinyXML trees for single events and for status reports and prints them to text. Both
 * kinds start from newHostDocument, get their frame from appendKalo, receive Device elements under
 * the returned node and end in printDocument. Elements stay in a unique_ptr until they are linked,
 * and from then on their TinyXML parent owns and deletes them. An empty string tells the caller
 * that there is nothing to send.
 */
#include "board/board_documents.h"

#include <utility>

#include "board/module_id.h"
#include "board/trigger_board.h"
#include "device/io_type.h"

namespace korvel {
namespace {

void setTime(TiXmlElement& element, int32_t seconds, int32_t milliseconds) {
    element.SetAttribute("Time", seconds);
    element.SetAttribute("Milliseconds", milliseconds);
}

// "Kalo" (with "Delta"="0" when asked) holding "Devices" with the module identifier.
TiXmlElement* appendKalo(TiXmlDocument& document, bool withDelta) {
    auto* kalo = new TiXmlElement("Kalo");
    if (withDelta) {
        kalo->SetAttribute("Delta", 0);
    }
    // LinkEndChild takes over the pointer itself instead of a copy, so kalo can still be filled
    // afterwards. The returned node belongs to the document: the caller must not delete it or use
    // it once the document is gone.
    document.LinkEndChild(kalo);
    auto* devices = new TiXmlElement("Devices");
    devices->SetAttribute("ID", static_cast<int>(kModuleId));
    kalo->LinkEndChild(devices);
    return devices;
}

}  // namespace

std::unique_ptr<TiXmlDocument> newHostDocument() {
    auto document = std::make_unique<TiXmlDocument>();
    document->LinkEndChild(new TiXmlDeclaration("", "", ""));
    return document;
}

std::string printDocument(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    // Str refers to the printer's own buffer, so the text is copied out before the printer is
    // destroyed.
    return printer.Str();
}

std::unique_ptr<TiXmlElement> buildEventElement(int32_t number, int32_t type, int32_t index,
                                                int32_t value, int32_t seconds,
                                                int32_t milliseconds) {
    auto device = std::make_unique<TiXmlElement>("Device");
    device->SetAttribute("Number", number);
    switch (type) {
        case IoInputs: {
            auto* trigger = new TiXmlElement("Trigger");
            // Linked before it is filled, so that device already owns it if a later step throws.
            device->LinkEndChild(trigger);
            auto* input = new TiXmlElement("Input");
            input->SetAttribute("Number", index);
            input->SetAttribute("Alarm", value);
            setTime(*input, seconds, milliseconds);
            trigger->LinkEndChild(input);
            break;
        }
        case IoButtons:
            // Only a press is reported. Returning here also frees the device element begun above;
            // a power supply value of 0, by contrast, is reported.
            if (value == 0) {
                return nullptr;
            }
            device->SetAttribute("Button", value);
            setTime(*device, seconds, milliseconds);
            break;
        case IoPsAlarms:
            device->SetAttribute("PowerSupply", value);
            setTime(*device, seconds, milliseconds);
            break;
        case IoPoeStatus: {
            auto* poe = new TiXmlElement("PoE");
            device->LinkEndChild(poe);
            std::unique_ptr<TiXmlElement> port = CTriggerBoard::buildPortElement(index, value);
            setTime(*port, seconds, milliseconds);
            // Ownership passes from the unique_ptr to the PoE element only after the time has been
            // set.
            poe->LinkEndChild(port.release());
            break;
        }
        default:
            return nullptr;
    }
    return device;
}

std::string buildEventDocument(int32_t number, int32_t type, int32_t index, int32_t value,
                               int32_t seconds, int32_t milliseconds) {
    std::unique_ptr<TiXmlElement> device =
        buildEventElement(number, type, index, value, seconds, milliseconds);
    // An unreported change stops here, before a document is built around a missing element.
    if (!device) {
        return std::string();
    }
    std::unique_ptr<TiXmlDocument> document = newHostDocument();
    appendKalo(*document, false)->LinkEndChild(device.release());
    return printDocument(*document);
}

std::string buildStatusReportDocument(std::vector<std::unique_ptr<TiXmlElement>> elements) {
    std::unique_ptr<TiXmlDocument> document = newHostDocument();
    TiXmlElement* devices = appendKalo(*document, true);
    for (std::unique_ptr<TiXmlElement>& element : elements) {
        // Null entries are allowed, since a board whose status is not due yields a null element.
        if (element) {
            devices->LinkEndChild(element.release());
        }
    }
    // Tests what was actually linked rather than the vector's size, so a list holding only nulls
    // also gives the empty text.
    if (devices->FirstChild() == nullptr) {
        return std::string();
    }
    return printDocument(*document);
}

}  // namespace korvel

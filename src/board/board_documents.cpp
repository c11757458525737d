#include "board/board_documents.h"

#include <utility>

#include "board/compact_xml.h"
#include "board/module_id.h"
#include "board/poe_port_fields.h"
#include "device/io_type.h"

namespace korvel {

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

bool writeEventDocument(std::string& out, int32_t number, int32_t type, int32_t index,
                        int32_t value, int32_t seconds, int32_t milliseconds) {
    out.clear();
    if ((type == IoButtons && value == 0) ||
        (type != IoInputs && type != IoButtons && type != IoPsAlarms && type != IoPoeStatus)) {
        return false;
    }
    CompactXml xml(out);
    xml.declaration();
    xml.open("Kalo");
    xml.open("Devices");
    xml.attribute("ID", static_cast<int32_t>(kModuleId));
    xml.open("Device");
    xml.attribute("Number", number);
    const auto time = [&xml, seconds, milliseconds] {
        xml.attribute("Time", seconds);
        xml.attribute("Milliseconds", milliseconds);
    };
    switch (type) {
        case IoInputs:
            xml.open("Trigger");
            xml.open("Input");
            xml.attribute("Number", index);
            xml.attribute("Alarm", value);
            time();
            break;
        case IoButtons:
            xml.attribute("Button", value);
            time();
            break;
        case IoPsAlarms:
            xml.attribute("PowerSupply", value);
            time();
            break;
        default:  // IoPoeStatus
            xml.open("PoE");
            xml.open("Port");
            forEachPortField(index, value,
                             [&xml](const char* name, int field) { xml.attribute(name, field); });
            time();
            break;
    }
    xml.finish();
    return true;
}

std::string buildEventDocument(int32_t number, int32_t type, int32_t index, int32_t value,
                               int32_t seconds, int32_t milliseconds) {
    std::string text;
    writeEventDocument(text, number, type, index, value, seconds, milliseconds);
    return text;
}

StatusReportWriter::StatusReportWriter(std::string& out) : out_(out), xml_(out) {
    xml_.declaration();
    xml_.open("Kalo");
    xml_.attribute("Delta", 0);
    xml_.open("Devices");
    xml_.attribute("ID", static_cast<int32_t>(kModuleId));
    framed_ = out_.size();
}

bool StatusReportWriter::finish() {
    if (out_.size() == framed_) {
        out_.clear();
        return false;
    }
    xml_.finish();
    return true;
}

}  // namespace korvel

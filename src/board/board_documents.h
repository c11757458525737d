// The documents a board contributes to: the event document of a changed point and the
// status report document that frames the boards' status elements. All are printed as
// TinyXML prints them on one line, after an empty XML declaration, with the root "Kalo"
// and "Devices" carrying the module identifier. Pure; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "board/compact_xml.h"

namespace korvel {

// A new document holding only the empty declaration (<?xml ?>).
std::unique_ptr<TiXmlDocument> newHostDocument();

// The document on one line, without indentation or line breaks.
std::string printDocument(const TiXmlDocument& document);

// The event document of a change of point (type, index) to value at (seconds,
// milliseconds), written into `out` without building a tree (its capacity is kept): in
// "Device" with "Number", inputs a "Trigger" with one "Input"; buttons (value not 0) and
// psalarms attributes on "Device" itself; poe_status a "PoE" with the port element. False,
// and `out` empty, when the change is not reported (another type, or a button back at 0).
bool writeEventDocument(std::string& out, int32_t number, int32_t type, int32_t index,
                        int32_t value, int32_t seconds, int32_t milliseconds);

// The same as a new text; empty when the change is not reported.
std::string buildEventDocument(int32_t number, int32_t type, int32_t index, int32_t value,
                               int32_t seconds, int32_t milliseconds);

// The status report document, written into a text the caller keeps (its capacity is
// kept): "Kalo" with "Delta"="0", "Devices" with the status elements written into
// devices() meanwhile, in that order.
class StatusReportWriter final {
  public:
    explicit StatusReportWriter(std::string& out);
    StatusReportWriter(const StatusReportWriter&) = delete;
    StatusReportWriter& operator=(const StatusReportWriter&) = delete;

    // Where the status elements go: inside the open "Devices".
    CompactXml& devices() { return xml_; }
    // Closes the document. False, and the text empty, when no element was written:
    // nothing is to be sent.
    bool finish();

  private:
    std::string& out_;
    CompactXml xml_;
    size_t framed_;  // the length of the frame alone
};

}  // namespace korvel

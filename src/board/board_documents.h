// The TinyXML documents a board contributes to: the event document of a changed point and
// the status report document that frames the boards' status elements. All are printed as
// one line after an empty XML declaration, with the root "Kalo" and "Devices" carrying
// the module identifier. Pure; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml.h>

namespace korvel {

// A new document holding only the empty declaration (<?xml ?>).
std::unique_ptr<TiXmlDocument> newHostDocument();

// The document on one line, without indentation or line breaks.
std::string printDocument(const TiXmlDocument& document);

// "Device" with "Number" and the content for a change of point (type, index) to value
// at (seconds, milliseconds): inputs a "Trigger" with one "Input"; buttons (value not 0)
// and psalarms attributes on "Device" itself; poe_status a "PoE" with the port element.
// Null when the change is not reported (another type, or a button back at 0).
std::unique_ptr<TiXmlElement> buildEventElement(int32_t number, int32_t type, int32_t index,
                                                int32_t value, int32_t seconds,
                                                int32_t milliseconds);

// The whole event document ("Kalo" without "Delta"), or an empty text when the change is
// not reported.
std::string buildEventDocument(int32_t number, int32_t type, int32_t index, int32_t value,
                               int32_t seconds, int32_t milliseconds);

// The status report document: "Kalo" with "Delta"="0", "Devices" with the elements in
// the given order. An empty text when there is no element: nothing is to be sent.
std::string buildStatusReportDocument(std::vector<std::unique_ptr<TiXmlElement>> elements);

}  // namespace korvel

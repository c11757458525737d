// Helpers of the xmlsave tests: temporary directories, file contents, sample documents
// (the recording file-operation table is in support/file_probe.h).
#pragma once

#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/file_probe.h"
#include "support/temp_dir.h"
#include "xmlsave/safe_save.h"

namespace korvel::test {

// The document as the save prints it.
inline std::string printed(const TiXmlDocument& doc) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    doc.Accept(&printer);
    return printer.Str();
}

// A configuration-like document whose content tells versions apart; `devices` sets its
// size (each device adds about 90 bytes).
inline TiXmlDocument sampleDocument(int version, int devices = 3) {
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Kalo");
    root->SetAttribute("Delta", 0);
    auto* list = new TiXmlElement("Devices");
    list->SetAttribute("ID", 4390912);
    for (int i = 0; i < devices; ++i) {
        auto* device = new TiXmlElement("Device");
        device->SetAttribute("Number", i + 1);
        device->SetAttribute("Name", "board " + std::to_string(i) + " v" + std::to_string(version));
        auto* input = new TiXmlElement("Input");
        input->SetAttribute("Name", "door");
        input->SetAttribute("Normal", version % 2);
        device->LinkEndChild(input);
        list->LinkEndChild(device);
    }
    root->LinkEndChild(list);
    doc.LinkEndChild(root);
    return doc;
}

inline std::string sampleText(int version, int devices = 3) {
    return printed(sampleDocument(version, devices));
}

// The text loaded from path with the backup fall-back, or nullopt when nothing loads.
inline std::optional<std::string> loadedText(const std::string& path) {
    TiXmlDocument doc;
    if (!loadFileWithBackup(doc, path)) {
        return std::nullopt;
    }
    return printed(doc);
}

}  // namespace korvel::test

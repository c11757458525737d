/*
 * Merges the names and polarity flags of one configuration element into another, matching entries
 * by their "Number". applyToKeptConfig pairs up the lists, and applyEntries copies into the entry
 * that entryNumbered finds. Entries are changed in place and never added or removed.
 */
#include "board/kept_config.h"

#include <string>

#include "board/xml_safe_text.h"

namespace korvel {
namespace {

TiXmlElement* entryNumbered(TiXmlElement* list, const char* entryName, int number) {
    for (TiXmlElement* entry = list->FirstChildElement(entryName); entry != nullptr;
         entry = entry->NextSiblingElement(entryName)) {
        int own = 0;
        // Entries without a readable number are passed over; of several with the same number, the
        // first is taken.
        if (entry->QueryIntAttribute("Number", &own) == TIXML_SUCCESS && own == number) {
            return entry;
        }
    }
    return nullptr;
}

// `flagName` is null for PoE ports, which have a name only.
void applyEntries(TiXmlElement* keptList, const TiXmlElement* list, const char* entryName,
                  const char* flagName) {
    // Either side may lack the list, as with a board that has no "PoE" element.
    if (keptList == nullptr || list == nullptr) {
        return;
    }
    for (const TiXmlElement* entry = list->FirstChildElement(entryName); entry != nullptr;
         entry = entry->NextSiblingElement(entryName)) {
        int number = 0;
        if (entry->QueryIntAttribute("Number", &number) != TIXML_SUCCESS || number < 0) {
            continue;
        }
        TiXmlElement* kept = entryNumbered(keptList, entryName, number);
        if (kept == nullptr) {
            continue;
        }
        // An absent "Name" leaves the kept one alone. If `list` repeats a number, the later entry
        // wins.
        if (const std::string* name = entry->Attribute(std::string("Name"))) {
            kept->SetAttribute("Name", xmlSafeText(*name));
        }
        int flag = 0;
        if (flagName != nullptr && entry->QueryIntAttribute(flagName, &flag) == TIXML_SUCCESS) {
            // As the board shows it once applied: normal state 0 for any nonzero flag.
            kept->SetAttribute(flagName, flag != 0 ? 1 : 0);
        }
    }
}

}  // namespace

void applyToKeptConfig(TiXmlElement& kept, const TiXmlElement& config) {
    const TiXmlElement* trigger = config.FirstChildElement("Trigger");
    // This ends the "PoE" part as well: port names given without a "Trigger" beside them are not
    // taken.
    if (trigger == nullptr) {
        return;
    }
    TiXmlElement* keptTrigger = kept.FirstChildElement("Trigger");
    applyEntries(keptTrigger, trigger, "Input", "NormallyClosed");
    applyEntries(keptTrigger, trigger, "Output", "NormallyLow");
    applyEntries(kept.FirstChildElement("PoE"), config.FirstChildElement("PoE"), "Port", nullptr);
}

}  // namespace korvel

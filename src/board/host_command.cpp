/*
 * Turns the host's XML text into plain records of outputs, port resets, disk alarms and a poll
 * flag, noting on the way what it had to pass over. parseHostCommand picks the document to parse
 * into, the shared one or a local one when that is busy, and readDocument walks the tree with a
 * Reader that fills both results. The records own their strings, so they outlast the tree. The
 * shared tree may be touched only between tryTake and give, which hold and release its mutex.
 */
#include "board/host_command.h"

#include <cstdint>
#include <limits>
#include <new>

#include <tinyxml2.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "board/module_id.h"

namespace korvel {
namespace {

using tinyxml2::XMLElement;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Leading blanks, an optional sign, decimal digits; whatever follows is ignored. Written
// here rather than taken from tinyxml2, whose query also takes hexadecimal ("0x10") and
// wraps or clamps out-of-range values depending on the platform's long; a value outside
// 32 bits is no integer.
bool parseInteger(const char* text, int32_t& value) {
    // A missing attribute arrives here as null and counts as no integer. On every failure `value`
    // keeps what it had.
    if (text == nullptr) {
        return false;
    }
    while (isBlank(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    // At least one digit has to follow the sign directly: "-" and "- 5" are refused, while "12abc"
    // gives 12.
    if (*text < '0' || *text > '9') {
        return false;
    }
    // The negative side reaches one further: "-2147483648" is taken, "2147483648" is not. Checking
    // after each digit also keeps the 64-bit magnitude from overflowing, however long the digits
    // run.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) {
            return false;
        }
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

bool intAttribute(const XMLElement& element, const char* name, int32_t& value) {
    return parseInteger(element.Attribute(name), value);
}

// One parse: the records, and what was skipped on the way.
class Reader {
  public:
    Reader(HostCommand& command, HostCommandSkips& skips) : command_(command), skips_(skips) {}

    void readDevices(const XMLElement& devices) {
        int32_t id = 0;
        // Another module's element is left uncounted, so a document holding nothing else ends as
        // nothingOurs.
        if (!intAttribute(devices, "ID", id) || id != static_cast<int32_t>(kModuleId)) {
            return;
        }
        // Counted before its content is read: an element with our ID but no "Device" is still a
        // valid, empty command.
        ++ownDevices_;
        int32_t poll = 0;
        // The flag is only ever raised: with several "Devices" elements, one nonzero "Poll" is
        // enough, and a later zero does not take it back.
        if (intAttribute(devices, "Poll", poll) && poll != 0) {
            command_.poll = 1;
        }
        for (const XMLElement* device = devices.FirstChildElement("Device"); device != nullptr;
             device = device->NextSiblingElement("Device")) {
            int32_t number = 0;
            if (!intAttribute(*device, "Number", number)) {
                // Without a number there is no board to give its orders to, so the whole subtree
                // is passed over; its outputs do not enter outputsNamed either. The 0 stands in
                // for the unknown board.
                skip(HostCommandSkips::Kind::device, *device, 0);
                continue;
            }
            readOutputs(*device, number);
            readResets(*device, number);
        }
    }

    void readStorage(const XMLElement& storage) {
        ++storages_;
        for (const XMLElement* disk = storage.FirstChildElement("Disk"); disk != nullptr;
             disk = disk->NextSiblingElement("Disk")) {
            // Counted before the attributes are checked, so that disksNamed less the number of
            // disks taken gives those skipped.
            ++skips_.disksNamed;
            const char* name = disk->Attribute("Name");
            int32_t alarm = 0;
            if (name != nullptr && intAttribute(*disk, "Alarm", alarm)) {
                command_.disks.push_back(DiskAlarm{name, static_cast<uint8_t>(alarm != 0)});
            }
        }
    }

    bool foundNothing() const { return ownDevices_ == 0 && storages_ == 0; }

  private:
    // The line number is kept instead of the element, because the tree may be cleared or reused
    // before the skips are logged.
    void skip(HostCommandSkips::Kind kind, const XMLElement& element, int32_t board) {
        skips_.elements.push_back(HostCommandSkips::Element{kind, element.GetLineNum(), board});
    }

    void readOutputs(const XMLElement& device, int32_t number) {
        for (const XMLElement* trigger = device.FirstChildElement("Trigger"); trigger != nullptr;
             trigger = trigger->NextSiblingElement("Trigger")) {
            for (const XMLElement* output = trigger->FirstChildElement("Output"); output != nullptr;
                 output = output->NextSiblingElement("Output")) {
                ++skips_.outputsNamed;
                // A fresh event for each output: when an attribute fails halfway, the fields
                // already filled are dropped with it.
                TriggerEvent event;
                int32_t alarm = 0;
                // All five attributes are required, "Action" too, although the record has a
                // default for it. Only their form is checked here: a negative "Number" or 5000
                // "Milliseconds" passes on as given.
                if (intAttribute(*output, "Number", event.index) &&
                    intAttribute(*output, "Time", event.time) &&
                    intAttribute(*output, "Milliseconds", event.milliseconds) &&
                    intAttribute(*output, "Alarm", alarm) &&
                    intAttribute(*output, "Action", event.action)) {
                    event.isInput = 0;
                    event.device = number;
                    event.alarm = alarm != 0;
                    command_.outputs.push_back(event);
                }
            }
        }
    }

    void readResets(const XMLElement& device, int32_t number) {
        for (const XMLElement* poe = device.FirstChildElement("PoE"); poe != nullptr;
             poe = poe->NextSiblingElement("PoE")) {
            for (const XMLElement* port = poe->FirstChildElement("Port"); port != nullptr;
                 port = port->NextSiblingElement("Port")) {
                int32_t index = 0;
                int32_t reset = 0;
                // An unreadable port is noted as skipped; a readable one with "Reset" 0 is simply
                // no order and leaves no trace.
                if (!intAttribute(*port, "Number", index) || !intAttribute(*port, "Reset", reset)) {
                    skip(HostCommandSkips::Kind::port, *port, number);
                } else if (reset != 0) {
                    command_.resets.push_back(PortReset{number, index});
                }
            }
        }
    }

    HostCommand& command_;
    HostCommandSkips& skips_;
    int ownDevices_ = 0;
    int storages_ = 0;
};

// One document, parsed into again and again: its node pools stay allocated, which saves
// a fifth of a parse. A parse that finds it busy (another host thread parsing) uses one
// of its own. The tree of the last parse is cleared apart (releaseParsedText), once the
// orders it gave are on their way, so that the next parse does not pay for it.
class SharedDocument final {
  public:
    SharedDocument() : document_(true, tinyxml2::PRESERVE_WHITESPACE) {}
    // Never waits. A non-null result means the caller now holds the mutex and owes exactly one
    // give(); null means it must not call give().
    tinyxml2::XMLDocument* tryTake() TRY_ACQUIRE(true, mutex_) NO_THREAD_SAFETY_ANALYSIS {
        return mutex_.tryLock() ? &document_ : nullptr;
    }
    void give() RELEASE(mutex_) NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
    // The host's text goes with the tree; the pools stay. A parse in progress clears it
    // itself.
    void clear() EXCLUDES(mutex_) {
        if (mutex_.tryLock()) {
            document_.Clear();
            mutex_.unlock();
        }
    }

  private:
    Mutex mutex_;
    tinyxml2::XMLDocument document_ GUARDED_BY(mutex_);
};

// Built on the first call, and by one thread only if several arrive together, as the language
// guarantees for a local static.
SharedDocument& sharedDocument() {
    static SharedDocument shared;
    return shared;
}

void readDocument(tinyxml2::XMLDocument& document, const char* text, size_t length,
                  HostCommand& command, HostCommandSkips& said) {
    if (document.Parse(text, length) != tinyxml2::XML_SUCCESS) {
        said.refusal = HostCommandSkips::Refusal::malformed;
        // Copied into a string, since the library's text belongs to the document and goes with its
        // next parse or clear.
        said.detail = document.ErrorStr();
        return;
    }
    // A declaration or comment ahead of the root is passed over. The root's name is not checked;
    // it is only reported when nothing is found below it.
    const XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        said.refusal = HostCommandSkips::Refusal::noElement;
        return;
    }
    Reader reader(command, said);
    for (const XMLElement* devices = root->FirstChildElement("Devices"); devices != nullptr;
         devices = devices->NextSiblingElement("Devices")) {
        reader.readDevices(*devices);
    }
    for (const XMLElement* storage = root->FirstChildElement("Storage"); storage != nullptr;
         storage = storage->NextSiblingElement("Storage")) {
        reader.readStorage(*storage);
    }
    if (reader.foundNothing()) {
        said.refusal = HostCommandSkips::Refusal::nothingOurs;
        said.detail = root->Name();
    }
}

}  // namespace

HostCommand parseHostCommand(const char* text, size_t length, HostCommandSkips* skips) {
    HostCommand command;
    HostCommandSkips ignored;
    HostCommandSkips& said = skips != nullptr ? *skips : ignored;
    // A caller may reuse its record: counts and elements of an earlier parse must not add to this
    // one's.
    said = HostCommandSkips();
    // tinyxml2 takes a length of SIZE_MAX to mean "measure with strlen", which would
    // read past an unterminated buffer.
    if (text == nullptr || length == 0 || length == static_cast<size_t>(-1)) {
        said.refusal = HostCommandSkips::Refusal::empty;
        return command;
    }
    try {
        SharedDocument& shared = sharedDocument();
        if (tinyxml2::XMLDocument* document = shared.tryTake()) {
            try {
                readDocument(*document, text, length, command, said);
            } catch (...) {
                // Given back before the exception goes on. Otherwise the mutex would stay locked,
                // each later parse would have to build its own document, and clear() would no
                // longer do anything.
                shared.give();
                throw;
            }
            shared.give();
        } else {
            // Lives for this parse only, so the text read into it goes at the end of the block.
            tinyxml2::XMLDocument own(true, tinyxml2::PRESERVE_WHITESPACE);
            readDocument(own, text, length, command, said);
        }
    } catch (const std::bad_alloc&) {
        // Orders read before memory ran out are dropped, so the caller gets an empty command and
        // not part of one. The skips start afresh too, leaving `refusal` at none.
        said = HostCommandSkips();
        return HostCommand();
    }
    return command;
}

void releaseParsedText() {
    sharedDocument().clear();
}

}  // namespace korvel

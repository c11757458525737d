/*
 * Plays the host to the plug-in's exported entry points. Calls go in through zero-filled 256-byte
 * records, whose words are written at named offsets; requests come back through hostService, whose
 * address startPlugin places in the Load record. A request that breaks a rule aborts the process,
 * which libFuzzer reports as a crash on the current input. The strictness flag and the listener
 * are plain globals read on whatever thread makes a request, so they have to be set before
 * startPlugin brings up the loop thread.
 */
#include "fuzz_plugin.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <tinyxml.h>
#include <tinyxml2.h>

#include "boardsim/board_model.h"
#include "host/event_loop.h"
#include "host/exports.h"
#include "host/host_records.h"
#include "simbus/sim_bus.h"

namespace korvel::fuzz {

namespace {

using Record = std::array<unsigned char, 256>;

bool g_strict = false;
void (*g_listener)() = nullptr;

// Unlike cleanTexts, this counts DEL and tab as control bytes. Bytes from 0x80 up pass, so UTF-8
// text in a log line is accepted.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Texts and attribute values of a strictly parsed document: no control bytes but tab,
// line feed and carriage return; DEL is a character of XML 1.0 and stays.
bool cleanTexts(const tinyxml2::XMLElement& element) {
    auto clean = [](const char* text) {
        for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
            // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would compare below
            // 0x20 without this cast.
            const auto u = static_cast<unsigned char>(*c);
            if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {
                return false;
            }
        }
        return true;
    };
    if (!clean(element.GetText())) {
        return false;
    }
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        if (!clean(a->Value())) {
            return false;
        }
    }
    for (const tinyxml2::XMLElement* child = element.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (!cleanTexts(*child)) {
            return false;
        }
    }
    return true;
}

void checkStrictly(const std::string& text) {
    tinyxml2::XMLDocument document;
    // The order of the tests matters: a document holding just a comment parses without error yet
    // has no root, and cleanTexts needs an element to refer to.
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS ||
        document.RootElement() == nullptr || !cleanTexts(*document.RootElement())) {
        std::fprintf(stderr, "document for the host not strictly well-formed and clean: %s\n",
                     text.c_str());
        abort();
    }
}

void checkLogLine(const std::string& line) {
    // A line feed passes in the last position alone: "ok\n" is accepted, while "a\nb" and "a\n\n"
    // both abort at index 1.
    for (size_t i = 0; i < line.size(); ++i) {
        if (isControl(static_cast<unsigned char>(line[i])) &&
            !(line[i] == '\n' && i + 1 == line.size())) {
            std::fprintf(stderr, "log line with a control byte at %zu\n", i);
            abort();
        }
    }
}

void takeRequest(const HostRequest* request) {
    if (request->code == kCodeDocument) {
        // The copy bounds the text by dataLength and gives Parse the terminating zero it relies
        // on.
        const std::string text(request->data, request->dataLength);
        TiXmlDocument document;
        document.Parse(text.c_str());
        // TinyXML also reports an error for empty text, so a zero-length document aborts here.
        if (document.Error()) {
            std::fprintf(stderr, "malformed document for the host: %s\n", text.c_str());
            abort();
        }
        if (g_strict) {
            checkStrictly(text);
        }
    } else if (g_strict && request->service == kServiceLog && request->code == kCodeLogText &&
               request->data != nullptr) {
        // The length counts the terminating zero.
        checkLogLine(std::string(request->data, strnlen(request->data, request->dataLength)));
    }
}

// The host: takes every log level; every document it is sent must parse.
int32_t hostService(HostRequest* request, HostReply* reply) {
    // Returns ahead of takeRequest, so a level query is neither checked nor passed to the
    // listener.
    if (request->service == kServiceLog && request->code == kCodeLogLevelQuery) {
        reply->result = 0;
        return 0;
    }
    takeRequest(request);
    reply->result = 0;
    if (g_listener != nullptr) {
        g_listener();
    }
    return 0;
}

// Stores the low byte first: 0x01020304 at offset 8 becomes 04 03 02 01 in bytes 8 to 11. The
// offset must be at most 252, since the array index is not checked.
void setWord(Record& record, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The address is cut to 32 bits, so it survives only where pointers fit in one word, as in a
// 32-bit build.
void setPointer(Record& record, size_t offset, const void* pointer) {
    setWord(record, offset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
}

}  // namespace

void setStrictHost(bool strict) {
    g_strict = strict;
}

void setHostListener(void (*listener)()) {
    g_listener = listener;
}

void startPlugin() {
    static const bool started = [] {
        // korvel.xml and usbdio/usbdio.ini land here; on tmpfs the synced saves are cheap.
        static char dir[] = "/dev/shm/korvel-fuzz-XXXXXX";
        // mkdtemp fills in the name in place; the array is static so that the exit handler, which
        // captures nothing, can still name the directory.
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
            abort();
        }
        auto extended = boardsim::BoardModel::extended();
        extended->setSerial("FUZZ-X1");
        simbus::SimBus::instance().attach("1-1", extended);
        auto poe = boardsim::BoardModel::poe();
        poe->setSerial("FUZZ-P2");
        simbus::SimBus::instance().attach("1-2", poe);

        Record in{};
        Record out{};
        setPointer(in, offsets::kLoadCallback, reinterpret_cast<const void*>(&hostService));
        Load(in.data(), out.data());
        Open(in.data(), out.data());
        // The thread is constructed before the exit handler is registered, so the handler joins it
        // before its destructor runs; destroying a joinable std::thread would terminate the
        // process.
        static std::thread loopThread([] {
            Record loopIn{};
            Record loopOut{};
            setWord(loopIn, offsets::kIoctlCode, kIoctlRunEventLoop);
            IOCTL(loopIn.data(), loopOut.data());
        });
        // At the end of the run, as a host shuts down: before the plug-in's statics go.
        atexit([] {
            Record endIn{};
            Record endOut{};
            // Close precedes the join because the thread is inside IOCTL until that call returns,
            // and Unload waits until the thread is gone.
            Close(endIn.data(), endOut.data());
            loopThread.join();
            Unload(endIn.data(), endOut.data());
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        settleEventLoop();
        return true;
    }();
    (void)started;
}

// Relies on tasks running in posting order. Calling it on the loop thread, or with no loop
// running, would wait forever, as nothing could then run the task that fulfils the promise.
void settleEventLoop() {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    postToEventLoop([&done] { done.set_value(); });
    ran.wait();
}

// The record carries the caller's pointer, so data must stay valid during the call. The reply
// record is dropped, so the fuzzer does not learn how Write answered.
void writeToPlugin(const uint8_t* data, size_t size, uint32_t service, uint32_t module) {
    Record in{};
    Record out{};
    in[offsets::kWriteRefuse] = 0;
    setWord(in, offsets::kWriteLength, static_cast<uint32_t>(size));
    setPointer(in, offsets::kWriteData, data);
    setWord(in, offsets::kWriteModule, module);
    setWord(in, offsets::kWriteService, service);
    Write(in.data(), out.data());
}

void ioctlToPlugin(uint32_t code, const uint8_t* data, size_t size) {
    Record in{};
    Record out{};
    setWord(in, offsets::kIoctlCode, code);
    setWord(in, offsets::kIoctlLength, static_cast<uint32_t>(size));
    setPointer(in, offsets::kIoctlData, data);
    IOCTL(in.data(), out.data());
}

}  // namespace korvel::fuzz

// What a host callback that allocates nothing needs: the words of a host request, the
// answer to a log level query, and the text of an event document, read in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records.h"

namespace korvel::test {

inline uint32_t requestWord(const void* bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const unsigned char*>(bytes) + offset, 4);
    return value;
}

// The reply's answer word: the threshold of a log level query, 0 for the rest.
inline void setReplyAnswer(void* replyBytes, int32_t answer) {
    std::memcpy(static_cast<unsigned char*>(replyBytes) + 8, &answer, 4);
}

inline bool isLogLevelQuery(const void* request) {
    return requestWord(request, host::kRequestService) == host::kServiceLog &&
           requestWord(request, host::kRequestCode) == host::kCodeLogLevelQuery;
}

// An event document's text as the plug-in passed it (not copied); null for other requests.
struct DocumentText {
    const char* data = nullptr;
    uint32_t length = 0;

    bool contains(const char* needle) const {
        return data != nullptr && memmem(data, length, needle, std::strlen(needle)) != nullptr;
    }
    bool startsWith(const char* prefix) const {
        const size_t n = std::strlen(prefix);
        return data != nullptr && length >= n && std::memcmp(data, prefix, n) == 0;
    }
};

inline DocumentText documentOf(const void* request) {
    DocumentText text;
    if (requestWord(request, host::kRequestService) == host::kServiceEvent &&
        requestWord(request, host::kRequestCode) == host::kCodeDocument) {
        std::memcpy(&text.data, static_cast<const unsigned char*>(request) + host::kRequestData,
                    sizeof text.data);
        text.length = requestWord(request, 8);
    }
    return text;
}

inline bool isInputZeroEvent(const DocumentText& text) {
    return text.contains("<Trigger><Input Number=\"0\"");
}

// The board number of an input-0 event document, -1 for any other document.
inline int inputZeroBoard(const DocumentText& text) {
    const char device[] = "<Device Number=\"";
    if (!isInputZeroEvent(text)) {
        return -1;
    }
    const auto* at =
        static_cast<const char*>(memmem(text.data, text.length, device, sizeof device - 1));
    return at != nullptr ? std::atoi(at + sizeof device - 1) : -1;
}

// Input-0 event documents per board number, as quietHost counted them.
inline std::atomic<long> g_inputZeroDocuments[64];

// A host that keeps nothing: takes every log line (so each change's line is formatted and
// sent) and counts the input-0 documents per board, without touching the heap.
extern "C" inline int32_t quietHost(void* requestBytes, void* replyBytes) {
    setReplyAnswer(replyBytes, -1);
    const int number = inputZeroBoard(documentOf(requestBytes));
    if (number >= 0 && number < 64) {
        g_inputZeroDocuments[number].fetch_add(1);
    }
    return 0;
}

}  // namespace korvel::test

// libFuzzer target: the nesting scan against TinyXML itself. Whatever the bytes, TinyXML's
// parser must never go deeper than the scan says it would.
#include <tinyxml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/tinyxml_depth.h"
#include "xmlsave/xml_nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t limit = 1000;  // well within the fuzzer's stack for TinyXML
    const std::size_t scanned = korvel::xmlNesting(text, limit);
    if (scanned > limit) {
        return 0;
    }
    // Cut and padded as the checked parse hands text to TinyXML.
    text.resize(std::min(text.size(), text.find('\0')));
    text.append(3, '\0');
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (korvel::test::treeDepth(doc) > scanned) {
        abort();
    }
    return 0;
}

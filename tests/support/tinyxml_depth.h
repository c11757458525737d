// How deep TinyXML's parser went on a text, read off the tree it built.
#pragma once

#include <tinyxml.h>

#include <algorithm>
#include <cstddef>

namespace korvel::test {

// The deepest element below `node`. TinyXML keeps the node whose parse failed, so a
// document's tree is as deep as its parser went, even on text it refused.
inline std::size_t treeDepth(const TiXmlNode& node) {
    std::size_t deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        if (child->ToElement() != nullptr) {
            deepest = std::max(deepest, 1 + treeDepth(*child));
        }
    }
    return deepest;
}

}  // namespace korvel::test

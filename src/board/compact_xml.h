// Prints a document as TinyXML prints one compactly (an empty element as `<Name a="1" />`),
// element by element into a text the caller keeps, without building a tree: a thread that
// reuses its text allocates nothing once the text has grown to its documents' size.
// Element and attribute names are written as given (plain names of this vocabulary);
// attribute texts are escaped as TinyXML escapes them. At most kDepth elements open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

class CompactXml final {
  public:
    static constexpr size_t kDepth = 8;

    // Where the document stood: rewind() drops what was written after it.
    struct Mark {
        size_t size;
        size_t depth;
        bool inStartTag;
    };

    // Starts a new document in `out`, which keeps its capacity.
    explicit CompactXml(std::string& out) : out_(out) { out_.clear(); }
    CompactXml(const CompactXml&) = delete;
    CompactXml& operator=(const CompactXml&) = delete;

    // The XML declaration without attributes: <?xml ?>
    void declaration() { out_ += "<?xml ?>"; }
    // `name` must live until its element is closed.
    void open(const char* name);
    void attribute(const char* name, int32_t value);
    // &, <, >, " and ' as entities and bytes below 0x20 as &#xHH;, every other byte as it
    // is; in single quotes when the text holds a double quote.
    void attribute(const char* name, std::string_view text);
    // An element printed elsewhere, compactly, as the next child of the open one.
    void printedElement(std::string_view element);
    void close();
    // Closes every element still open.
    void finish();

    Mark mark() const { return {out_.size(), depth_, inStartTag_}; }
    // Back to `mark`, taken on this document while every element open then is still open.
    void rewind(const Mark& mark);

  private:
    void endStartTag();

    std::string& out_;
    const char* open_[kDepth] = {};
    size_t depth_ = 0;
    bool inStartTag_ = false;
};

}  // namespace korvel

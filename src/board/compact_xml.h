// Prints a document as TinyXML prints one compactly (an empty element as `<Name a="1" />`),
// element by element into a text the caller keeps, without building a tree: a thread that
// reuses its text allocates nothing once the text has grown to its documents' size.
// Integer attributes only; at most kDepth elements open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

class CompactXml final {
  public:
    static constexpr size_t kDepth = 8;

    // Starts a new document in `out`, which keeps its capacity.
    explicit CompactXml(std::string& out) : out_(out) { out_.clear(); }
    CompactXml(const CompactXml&) = delete;
    CompactXml& operator=(const CompactXml&) = delete;

    // The XML declaration without attributes: <?xml ?>
    void declaration() { out_ += "<?xml ?>"; }
    // `name` must live until its element is closed.
    void open(const char* name);
    void attribute(const char* name, int32_t value);
    void close();
    // Closes every element still open.
    void finish();

  private:
    void endStartTag();

    std::string& out_;
    const char* open_[kDepth] = {};
    size_t depth_ = 0;
    bool inStartTag_ = false;
};

}  // namespace korvel

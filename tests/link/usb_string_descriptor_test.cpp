// String descriptors from a device, well formed and malformed: nothing is read beyond
// what arrived (each case lives in a buffer of exactly that size, for the sanitizers).
#include "link/usb_string_descriptor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Feeds raw descriptor bytes to the two decoders and compares the text or language id they return,
// where nullopt means the bytes were refused. The text cases are a table run through one
// parameterized test; the language list has its own test. In both, byte 0 is the claimed length,
// byte 1 must be 3 for a string, and little-endian 16-bit units follow.
struct DescriptorCase {
    const char* name;
    std::vector<uint8_t> arrived;
    std::optional<std::wstring> text;

    friend void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }
};

class StringDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(StringDescriptor, DecodesOnlyWhatArrived) {
    const std::vector<uint8_t>& bytes = GetParam().arrived;
    // A copy on the heap of exactly the bytes that arrived.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // For an empty case the array still has one byte, but the length passed is 0, so the decoder
    // must not look at it.
    EXPECT_EQ(decodeStringDescriptor(exact.get(), bytes.size()), GetParam().text);
}

// An odd claimed length is refused, but a claim beyond the data is cut to what arrived: 20 claimed
// with 5 bytes leaves 3 after the header, so 'A' is kept and the lone byte dropped. The surrogates
// 0xD83D and 0xDE00 join into 0x1F600, which needs a 32-bit wchar_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringDescriptor,
    ::testing::Values(DescriptorCase{"Text", {6, 3, 'A', 0, 'B', 0}, L"AB"},
                      DescriptorCase{"Empty", {2, 3}, L""},
                      DescriptorCase{"Surrogates",
                                     {6, 3, 0x3D, 0xD8, 0x00, 0xDE},
                                     std::wstring(1, wchar_t(0x1F600))},
                      DescriptorCase{"LengthZero", {0, 3, 'A', 0}, std::nullopt},
                      DescriptorCase{"LengthOne", {1, 3}, std::nullopt},
                      DescriptorCase{"LengthOneAlone", {1}, std::nullopt},
                      DescriptorCase{"OddLength", {5, 3, 'A', 0, 'B'}, std::nullopt},
                      DescriptorCase{"NothingArrived", {}, std::nullopt},
                      DescriptorCase{"WrongType", {4, 2, 'A', 0}, std::nullopt},
                      DescriptorCase{"LongerThanArrived", {20, 3, 'A', 0, 'B', 0}, L"AB"},
                      DescriptorCase{"LongerThanArrivedOddTail", {20, 3, 'A', 0, 'B'}, L"A"},
                      DescriptorCase{"ShorterThanArrived", {4, 3, 'A', 0, 'B', 0}, L"A"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StringLanguages, FirstLanguageOfTheList) {
    // Bytes 0x09, 0x04 make 0x0409; the second entry, 0x0407, is ignored.
    const std::vector<uint8_t> list{6, 3, 0x09, 0x04, 0x07, 0x04};
    EXPECT_EQ(firstStringLanguage(list.data(), list.size()), 0x0409);
    const std::vector<uint8_t> none{2, 3};
    EXPECT_EQ(firstStringLanguage(none.data(), none.size()), std::nullopt);
    const std::vector<uint8_t> cut{4, 3, 0x09};  // the language did not arrive whole
    EXPECT_EQ(firstStringLanguage(cut.data(), cut.size()), std::nullopt);
    const std::vector<uint8_t> zero{0, 3, 0x09, 0x04};
    EXPECT_EQ(firstStringLanguage(zero.data(), zero.size()), std::nullopt);
    EXPECT_EQ(firstStringLanguage(nullptr, 0), std::nullopt);
}

}  // namespace
}  // namespace korvel

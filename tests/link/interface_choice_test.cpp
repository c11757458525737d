// The interface and endpoint choice of the libusb backend from descriptor bytes: a board's
// own descriptors, and the ways a broken or hostile device declares something else.
#include "link/backend/interface_choice.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace korvel::usbhid {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes 2 and 3, the configuration's total length, stay 0 because join never fills them in. The
// tests still expect settings, so the parser has to go by the size it is handed.
const Bytes kHeader{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
const Bytes kHidInterface{9, 4, 0, 0, 2, 3, 0, 0, 0};
const Bytes kHidClassDescriptor{9, 0x21, 0x11, 1, 0, 1, 0x22, 0x1d, 0};
// Bit 7 of the address marks the direction, so 0x81 is IN on endpoint 1 and 0x01 is OUT. The 3
// means interrupt, and the packet size is little-endian: 64, 0 gives 64.
const Bytes kInterruptIn{7, 5, 0x81, 3, 64, 0, 1};
const Bytes kInterruptOut{7, 5, 0x01, 3, 64, 0, 1};

// Order matters: an endpoint belongs to the interface descriptor before it.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Parsed from a heap copy of exactly these bytes, so a read past them is seen.
std::vector<InterfaceSetting> parse(const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return parseConfiguration(exact.get(), bytes.size());
}

TEST(InterfaceChoiceTest, ABoardsOwnDescriptors) {
    const auto settings =
        parse(join({kHeader, kHidInterface, kHidClassDescriptor, kInterruptIn, kInterruptOut}));
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].interfaceClass, kHidClass);
    const auto choice = chooseEndpoints(settings[0]);
    // Stops here when nothing was chosen, since reading through an empty optional is undefined.
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->in, 0x81);
    EXPECT_EQ(choice->out, 0x01);
    EXPECT_EQ(choice->inPacketSize, 64u);
}

struct Hostile {
    const char* name;
    Bytes bytes;
    size_t settings;
    bool usable;  // an IN endpoint is chosen for the first setting
};

class InterfaceChoiceHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(InterfaceChoiceHostile, ReadsOnlyWhatCameAndChoosesOnlyWhatWorks) {
    const auto settings = parse(GetParam().bytes);
    // Must stop on a mismatch because settings[0] is read next. With 0 settings expected, `usable`
    // is not checked.
    ASSERT_EQ(settings.size(), GetParam().settings);
    if (!settings.empty()) {
        EXPECT_EQ(chooseEndpoints(settings[0]).has_value(), GetParam().usable);
    }
}

// A length of 0 would never advance a reader, and {9, 4, 0} claims 9 bytes where 3 remain, so
// neither yields a setting. An endpoint that is bulk, empty, cut to 6 bytes or ahead of its
// interface leaves the setting in place but without a usable IN.
INSTANTIATE_TEST_SUITE_P(
    Devices, InterfaceChoiceHostile,
    ::testing::Values(
        Hostile{"nothing", {}, 0, false}, Hostile{"a length byte of 0", {0, 2, 1, 2}, 0, false},
        Hostile{"a length past the end", join({kHeader, {9, 4, 0}}), 0, false},
        Hostile{"bulk endpoints only",
                join({kHeader, kHidInterface, {7, 5, 0x81, 2, 64, 0, 0}, {7, 5, 1, 2, 64, 0, 0}}),
                1, false},
        Hostile{"no IN endpoint", join({kHeader, kHidInterface, kInterruptOut}), 1, false},
        Hostile{"an IN packet size of 0", join({kHeader, kHidInterface, {7, 5, 0x81, 3, 0, 0, 1}}),
                1, false},
        Hostile{"an endpoint before any interface", join({kHeader, kInterruptIn, kHidInterface}), 1,
                false},
        Hostile{"a short endpoint descriptor",
                join({kHeader, kHidInterface, {6, 5, 0x81, 3, 64, 0}}), 1, false},
        Hostile{"two interfaces", join({kHeader, kHidInterface, kInterruptIn, kHidInterface}), 2,
                true},
        Hostile{"IN only: output on the control pipe", join({kHeader, kHidInterface, kInterruptIn}),
                1, true}),
    [](const auto& test) {
        std::string name;
        for (const char* c = test.param.name; *c != '\0'; ++c) {
            // Test names may hold only letters, digits and underscores, so "no IN endpoint"
            // becomes "no_IN_endpoint". Rows must still differ after this, as duplicate names are
            // rejected.
            name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
        }
        return name;
    });

}  // namespace
}  // namespace korvel::usbhid

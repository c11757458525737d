// Where an HID layer keeps the calling thread's last open failure. A thread_local with a
// destructor has glibc pin the library until that thread ends, so dlclose would not
// unload the plug-in while the host's threads live; this one has none.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "link/hid_access.h"

namespace korvel::usbhid {

class OpenFailureSlot {
  public:
    void clear() { *this = OpenFailureSlot{}; }

    // A node name too long for the slot is cut; the log shows what fits.
    void set(const std::string& node, int error, bool heldHere = false) {
        const size_t length = std::min(node.size(), sizeof(node_) - 1);
        std::memcpy(node_, node.data(), length);
        node_[length] = '\0';
        error_ = error;
        heldHere_ = heldHere;
    }

    OpenFailure take() {
        OpenFailure taken{node_, error_, heldHere_};
        clear();
        return taken;
    }

  private:
    char node_[256] = {};
    int error_ = 0;
    bool heldHere_ = false;
};
static_assert(std::is_trivially_destructible_v<OpenFailureSlot>);

}  // namespace korvel::usbhid

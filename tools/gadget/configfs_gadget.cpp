/*
 * Builds a USB gadget from directories, attribute files and a symlink in the kernel's configfs,
 * then mounts FunctionFS for the program that serves the function. create() has to come first, and
 * the server must have written its descriptors through the mount before bind() can attach the
 * gadget to a controller. The destructor takes everything down in the opposite direction, with
 * mounted_ and bound_ telling it whether there is a mount or a binding to undo.
 */
#include "gadget/configfs_gadget.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace korvel::gadget {
namespace {

constexpr const char* kGadgetRoot = "/sys/kernel/config/usb_gadget";
constexpr const char* kMountRoot = "/run/korvel-gadget";

bool makeDir(const std::string& path) {
    // A directory left from an earlier run counts as made. Just the last path component is
    // created, so callers make parents first.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        return true;
    }
    std::fprintf(stderr, "gadget: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// A string attribute takes at most 126 bytes, a line feed that ends it included, so
// strings go without one: a device may say as much as a descriptor holds.
bool writeFile(const std::string& path, const std::string& text, bool lineFeed = true) {
    std::ofstream file(path);
    file << text;
    if (lineFeed) {
        file << '\n';
    }
    // The stream buffers the text, so the kernel's refusal of a value shows up only once it is
    // flushed. Left to the destructor, that error would go unnoticed.
    file.flush();
    if (!file) {
        std::fprintf(stderr, "gadget: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

std::string hex(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

ConfigfsGadget::ConfigfsGadget(GadgetSettings settings)
    : settings_(std::move(settings)),
      base_(std::string(kGadgetRoot) + "/" + settings_.name),
      mountDir_(std::string(kMountRoot) + "/" + settings_.name) {}

ConfigfsGadget::~ConfigfsGadget() {
    // The host loses the device before its parts go. Later results are ignored, so this also works
    // after a create() that stopped halfway.
    unbind();
    if (mounted_) {
        ::umount(mountDir_.c_str());
    }
    ::rmdir(mountDir_.c_str());
    const std::string function = "functions/ffs." + settings_.name;
    ::unlink((base_ + "/configs/c.1/ffs." + settings_.name).c_str());
    // Children come before parents, since rmdir takes no directory that still has subdirectories.
    // The function's link is already gone, because configfs keeps an item that is still linked.
    for (const char* dir : {"configs/c.1/strings/0x409", "configs/c.1", "strings/0x409"}) {
        ::rmdir((base_ + "/" + dir).c_str());
    }
    ::rmdir((base_ + "/" + function).c_str());
    ::rmdir(base_.c_str());
}

bool ConfigfsGadget::create() {
    const std::string strings = base_ + "/strings/0x409";
    const std::string config = base_ + "/configs/c.1";
    const std::string function = base_ + "/functions/ffs." + settings_.name;
    // The chain stops at the first failure. Each makeDir precedes the writes below it, because
    // configfs supplies the attribute files when the directory is made.
    bool ok = makeDir(base_) && writeFile(base_ + "/idVendor", hex(settings_.vendorId)) &&
              writeFile(base_ + "/idProduct", hex(settings_.productId)) &&
              writeFile(base_ + "/bcdDevice", hex(settings_.release)) &&
              writeFile(base_ + "/bcdUSB", "0x0200") && makeDir(strings) &&
              writeFile(strings + "/serialnumber", settings_.serial, false) &&
              writeFile(strings + "/product", settings_.product, false) &&
              writeFile(strings + "/manufacturer", settings_.manufacturer, false) &&
              makeDir(config) && makeDir(config + "/strings/0x409") &&
              writeFile(config + "/strings/0x409/configuration", "board") &&
              writeFile(config + "/MaxPower", "100") && makeDir(function);
    if (ok && ::symlink(function.c_str(), (config + "/ffs." + settings_.name).c_str()) != 0 &&
        errno != EEXIST) {
        std::fprintf(stderr, "gadget: link function: %s\n", std::strerror(errno));
        ok = false;
    }
    ok = ok && makeDir(kMountRoot) && makeDir(mountDir_);
    // The mount source names the FunctionFS instance, so it must equal the part after "ffs." and
    // the function directory must already exist.
    if (ok && ::mount(settings_.name.c_str(), mountDir_.c_str(), "functionfs", 0, nullptr) != 0) {
        std::fprintf(stderr, "gadget: mount functionfs: %s\n", std::strerror(errno));
        ok = false;
    }
    mounted_ = ok;
    return ok;
}

bool ConfigfsGadget::bind() {
    bound_ = writeFile(base_ + "/UDC", settings_.udc);
    return bound_;
}

void ConfigfsGadget::unbind() {
    if (bound_) {
        writeFile(base_ + "/UDC", "");
        // Cleared even if the write failed, so a later call, such as the destructor's, does
        // nothing.
        bound_ = false;
    }
}

}  // namespace korvel::gadget

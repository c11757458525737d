// A USB gadget in configfs with one FunctionFS function, mounted for its server.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::gadget {

struct GadgetSettings {
    std::string name;  // configfs directory and FunctionFS instance
    std::string udc;   // e.g. "dummy_udc.0"
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0x0100;
    std::string serial;
    std::string product;
    std::string manufacturer;
    bool altSetting = false;    // give the HID interface an alternate setting 1
    std::string shape = "hid";  // the descriptors' shape (hid_descriptors.h: shapeNamed)
};

class ConfigfsGadget final {
  public:
    explicit ConfigfsGadget(GadgetSettings settings);
    ~ConfigfsGadget();  // unbinds, unmounts and removes what create() made
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // The gadget directories and the FunctionFS mount; false with a message on failure.
    bool create();
    // Where FunctionFS is mounted.
    const std::string& functionDir() const { return mountDir_; }
    // Attaches the gadget to its UDC: the host sees it plugged in.
    bool bind();
    void unbind();

  private:
    GadgetSettings settings_;
    std::string base_;
    std::string mountDir_;
    bool mounted_ = false;
    bool bound_ = false;
};

}  // namespace korvel::gadget

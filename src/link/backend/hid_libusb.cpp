// Placeholder until the libusb backend lands.

// The plug-in of the host-layer fuzzers: loaded and opened once per process, in a fresh
// working directory, with one extended and one PoE board on the simulated bus and the
// event loop on a thread of its own, as a host runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::fuzz {

// Hostile boards (board_texts_fuzz): besides parsing, every document must be well-formed to
// a strict parser with no control characters in its texts, and every log line must carry
// no control bytes but the line feed that ends it. Set before startPlugin.
void setStrictHost(bool strict);
// Called after every request the host has taken, on the thread that made it, so that a
// fuzzer can wait for what the plug-in tells the host. Must not call the plug-in. Set
// before startPlugin.
void setHostListener(void (*listener)());

// Load, Open and the event loop thread; idempotent.
void startPlugin();
// Returns once the event loop has run everything posted to it before this call.
void settleEventLoop();
// Write with these bytes (pointer and length), service and module words.
void writeToPlugin(const uint8_t* data, size_t size, uint32_t service, uint32_t module);
// IOCTL with a control code and data.
void ioctlToPlugin(uint32_t code, const uint8_t* data, size_t size);

}  // namespace korvel::fuzz

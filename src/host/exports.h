// The eight entry points the host calls. Each takes the host's input and output records
// (raw buffers of the host's size) and returns 0.
#pragma once

#include <cstdint>

extern "C" {
int32_t Load(void* input, void* output);
int32_t Open(void* input, void* output);
int32_t Read(void* input, void* output);
int32_t Write(void* input, void* output);
int32_t Seek(void* input, void* output);
int32_t IOCTL(void* input, void* output);
int32_t Close(void* input, void* output);
int32_t Unload(void* input, void* output);
}

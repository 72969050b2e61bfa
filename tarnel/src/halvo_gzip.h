// gzip members (RFC 1952): unpacking one into an arena, and unpacking one ahead on a thread of
// its own, so that the work is done on another core while the main thread does something
// else (the program unpacks its font while the OpenGL driver loads).
#pragma once

#include "tarnel/src/halvo_strings.h"

bool gzip_is_member(String data);
// The inflated member in arena (64-byte aligned) after its size (at most maxSize) and CRC-32
// were checked, or false with nothing kept. A problem the decoder met is logged as a warning
// starting with what (e.g. "Font data"); a null what logs nothing.
bool gzip_unpack(MemoryArena* arena, String data, u64 maxSize, const char* what, String* result);

// Starts unpacking data (which must stay valid) on a thread of its own; false when no thread
// could be started. One member at a time.
bool gzip_unpack_ahead(String data, u64 maxSize);
// The member unpacked ahead, if it is data (the same bytes at the same address): waits for the
// thread and hands over its result, which stays valid for the life of the process. False when
// nothing was started for data, or its unpacking failed (the caller unpacks itself and meets
// the problem first hand). Taken once; later calls are false.
bool gzip_take_ahead(String data, String* result);

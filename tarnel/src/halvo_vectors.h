// Small float vectors, passed by value (the formatter's `%v` reads them by width).
#pragma once

#include "halvo_types.h"

struct V2 { f32 x, y; };
struct V3 { f32 x, y, z; };
struct V4 { f32 x, y, z, w; };

inline V2 v2(f32 x, f32 y) { return V2{x, y}; }
inline V3 v3(f32 x, f32 y, f32 z) { return V3{x, y, z}; }
inline V4 v4(f32 x, f32 y, f32 z, f32 w) { return V4{x, y, z, w}; }
inline V2 operator+(V2 a, V2 b) { return V2{a.x + b.x, a.y + b.y}; }
inline V2 operator-(V2 a, V2 b) { return V2{a.x - b.x, a.y - b.y}; }
inline V2 operator*(V2 a, f32 s) { return V2{a.x * s, a.y * s}; }

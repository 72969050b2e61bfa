// Base types, limits and the counted string records every unit of the program shares.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef int32_t b32;
typedef float f32;
typedef double f64;
typedef uintptr_t umm;

#define U8_MAX 0xFF
#define U16_MAX 0xFFFF
#define U32_MAX 0xFFFFFFFFu
#define U64_MAX 0xFFFFFFFFFFFFFFFFull
#define I8_MAX 0x7F
#define I16_MAX 0x7FFF
#define I32_MAX 0x7FFFFFFF
#define I64_MAX 0x7FFFFFFFFFFFFFFFll
#define I16_MIN (-I16_MAX - 1)
#define I32_MIN (-I32_MAX - 1)
#define I64_MIN (-I64_MAX - 1)

#define KILOBYTES(n) ((u64)(n) << 10)
#define MEGABYTES(n) ((u64)(n) << 20)
#define GIGABYTES(n) ((u64)(n) << 30)

#define ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))

#if defined(__GNUC__)
#define HA_LIKELY(x) __builtin_expect(!!(x), 1)
#define HA_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define HA_LIKELY(x) (x)
#define HA_UNLIKELY(x) (x)
#endif

// Counted UTF-8 byte string; never owns its bytes, need not be NUL-terminated.
// Through a variable argument list it travels as one String value (the `%S` directive).
struct String {
    u32 size;
    u8* data;
};

// Writable memory: size is the capacity, data the first byte.
struct Buffer {
    u32 size;
    u8* data;
};

static_assert(sizeof(String) == 16, "String is {u32 size, u8* data}");
static_assert(sizeof(Buffer) == sizeof(String) && offsetof(Buffer, data) == offsetof(String, data),
              "Buffer and String share their layout");

// A String over a string literal (the terminating NUL is not counted).
#define STR(literal) (String{(u32)(sizeof(literal) - 1), (u8*)(literal)})
#define BUFFER(array) (Buffer{(u32)sizeof(array), (u8*)(array)})

inline String make_string(u32 size, const void* data) { return String{size, (u8*)data}; }
inline Buffer make_buffer(u32 size, void* data) { return Buffer{size, (u8*)data}; }
inline String string_from_buffer(Buffer b) { return String{b.size, b.data}; }

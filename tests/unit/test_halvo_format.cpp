// The formatter: every conversion and flag against exact texts, the destination guard and
// counting mode, the text transforms (the 16-at-a-time paths checked against a plain
// per-byte reference on random inputs), the arena variants and the formatter's own checks.
//
// Every case goes through fmt(), which formats into a large buffer and again in counting
// mode and requires both to agree on the length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness/log_capture.h"
#include "tarnel/src/halvo_log.h"
#include "tarnel/src/halvo_strings.h"
#include "tarnel/src/halvo_vectors.h"

namespace {

// Formats one case three times, each from its own copy of the argument list: into a static
// 8192-byte buffer, with a zero-size destination, and with capacity 64 but null data. Both
// counting runs must report the length the writing run produced. The text is copied out before
// returning because the next call refills the same static buffer.
std::string fmt(const char* format, ...) {
    static u8 buffer[8192];
    // Refilling on every call means that a 0 found behind the text was stored by this call and was
    // not left over from an earlier case.
    memset(buffer, 0xAA, sizeof(buffer));
    va_list args, countArgs, nullArgs;
    va_start(args, format);
    // A va_list can be walked only once, so every copy is taken before any formatting pass
    // consumes arguments.
    va_copy(countArgs, args);
    va_copy(nullArgs, args);
    String written = string_format_v(BUFFER(buffer), format, args);
    String counted = string_format_v(Buffer{0, nullptr}, format, countArgs);
    // Null data must be treated as counting even when the capacity is not zero, rather than as a
    // 64-byte destination.
    String countedNull = string_format_v(Buffer{64, nullptr}, format, nullArgs);
    va_end(nullArgs);
    va_end(countArgs);
    va_end(args);
    EXPECT_EQ(written.data, buffer) << format;
    EXPECT_EQ(buffer[written.size], 0) << "no NUL behind the text of " << format;
    EXPECT_EQ(counted.size, written.size) << "counting and writing disagree for " << format;
    EXPECT_EQ(counted.data, nullptr) << format;
    EXPECT_EQ(countedNull.size, written.size) << "null data does not count for " << format;
    return std::string((const char*)buffer, written.size);
}

// Pairs the exact expected text with what fmt produced. check compares them in order and tags each
// failure with the case's index.
struct Case {
    std::string expected;
    std::string actual;
};

void check(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
}


// The port goes in as two bytes, high byte first, so 8080 (0x1F90) is stored as 0x1F then 0x90
// whatever the host byte order is.
NetAddress ipv4(u8 a, u8 b, u8 c, u8 d, u16 flags = 0, u16 port = 0) {
    NetAddress address = {};
    address.flags = flags;
    u8 portBytes[2] = {(u8)(port >> 8), (u8)port};
    memcpy(&address.port, portBytes, 2);
    address.address[0] = a;
    address.address[1] = b;
    address.address[2] = c;
    address.address[3] = d;
    return address;
}

// Each group fills two address bytes, high byte first. With fewer than eight groups the rest stay
// zero from the initialiser. The IPv6 flag is always added on top of the caller's flags.
NetAddress ipv6(std::initializer_list<u16> groups, u16 flags = 0, u16 port = 0, u32 scope = 0) {
    NetAddress address = {};
    address.flags = (u16)(flags | NetAddress_IPv6);
    u8 portBytes[2] = {(u8)(port >> 8), (u8)port};
    memcpy(&address.port, portBytes, 2);
    address.scopeId = scope;
    u32 i = 0;
    for (u16 g : groups) {
        address.address[2 * i] = (u8)(g >> 8);
        address.address[2 * i + 1] = (u8)g;
        ++i;
    }
    return address;
}

// Sets group five to 0xFFFF and puts the IPv4 bytes in the last four bytes, which the formatter
// prints in the ::ffff:a.b.c.d form.
NetAddress ipv4_mapped(u8 a, u8 b, u8 c, u8 d) {
    NetAddress address = ipv6({0, 0, 0, 0, 0, 0xFFFF, 0, 0});
    address.address[12] = a;
    address.address[13] = b;
    address.address[14] = c;
    address.address[15] = d;
    return address;
}

// Writes "cb:" and the argument into the capacity and destination it is handed. It returns the
// length string_format reports, which tells the formatter how much was produced.
u32 tagged_callback(u32 capacity, u8* dest, u64 argument) {
    String text = string_format(Buffer{capacity, dest}, "cb:%lu", argument);
    return text.size;
}

// Fills the whole scratch and then reports more than that. The Callbacks test expects exactly 256
// 'z', so the formatter caps the reported length at its scratch size.
u32 overlong_callback(u32 capacity, u8* dest, u64) {
    memset(dest, 'z', capacity);
    return capacity + 1000;  // claims more than the scratch holds
}

// ---------------------------------------------------------------- destination guard

TEST(Format, SizeOneStoresOnlyTheNul) {
    // With a capacity of one there is room only for the terminator. Nothing of "abc12" is stored,
    // and the byte behind it stays untouched.
    u8 buffer[4] = {0x55, 0x55, 0x55, 0x55};
    String result = string_format(Buffer{1, buffer}, "abc%d", 12);
    EXPECT_EQ(result.size, 0u);
    EXPECT_EQ(result.data, buffer);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0x55);
}

// A zero capacity means counting even though the data pointer is real. The result is "abc12", 5
// bytes, with null data, and the buffer is left untouched.
TEST(Format, SizeZeroCounts) {
    u8 buffer[4] = {0x55, 0x55, 0x55, 0x55};
    String result = string_format(Buffer{0, buffer}, "abc%d", 12);
    EXPECT_EQ(result.size, 5u);
    EXPECT_EQ(result.data, nullptr);
    EXPECT_EQ(buffer[0], 0x55);
}

TEST(Format, TextIsCutAtTheDestinationsEnd) {
    u8 buffer[8];
    memset(buffer, 0x55, sizeof(buffer));
    // Capacity 4 holds three text bytes plus the NUL. The result size is what was stored, 3, while
    // a counting pass reports the full 6.
    String result = string_format(Buffer{4, buffer}, "abcdef");
    EXPECT_EQ(result.size, 3u);
    EXPECT_EQ(std::string((const char*)buffer, 4), std::string("abc\0", 4));
    EXPECT_EQ(buffer[4], 0x55);
    EXPECT_EQ(string_format(Buffer{0, nullptr}, "abcdef").size, 6u);
}

// Every directive kind cut at every destination size stores a prefix of the full text and
// nothing beyond the destination.
TEST(Format, EveryCutIsAPrefixOfTheFullText) {
    // Each format is paired with a runner that supplies fixed arguments, so the same format can be
    // rerun at every destination size.
    struct CutCase {
        const char* format;
        std::string (*run)(Buffer dest, const char* format);
    };
    auto run_numbers = [](Buffer dest, const char* format) {
        String s = string_format(dest, format, -1234, 0xBEEFu, 77u, 3, 5);
        return std::string((const char*)s.data, s.size);
    };
    auto run_text = [](Buffer dest, const char* format) {
        String sample = STR("readUSBDevice list");
        const char* mixed = "Mixed Case-text 42x";
        // The arguments follow the directives in order. Each String or C text feeds one transform.
        // 3u and 110u feed the two spacing forms of S.
        String s = string_format(dest, format, sample, mixed, 3u, sample, mixed, sample, mixed, sample, 110u);
        return std::string((const char*)s.data, s.size);
    };
    auto run_special = [](Buffer dest, const char* format) {
        // The arguments are a version, an IPv6 address, a byte count, a code point for %C, and 10
        // for %c, which Characters shows is printed escaped.
        String s = string_format(dest, format, 0x0102800Au, ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), (u64)1536, 0x1F600u,
                                 10u);
        return std::string((const char*)s.data, s.size);
    };
    const CutCase cases[] = {
        {"n=%d x=%#08x %-6u| %+.*d%%", run_numbers},
        {"[%-S] [%+s] % S %_S|%^s|%~S|%<s|%>S% >40S|", run_text},
        {"v%V at %@ size %m %C %c end", run_special},
    };
    for (const CutCase& c : cases) {
        u8 big[512];
        std::string full = c.run(BUFFER(big), c.format);
        // Keeps every tried size, up to two past the full length, well inside the 512-byte
        // buffers. The last sizes check the uncut text too.
        ASSERT_LT(full.size(), 250u);
        for (u32 size = 1; size <= full.size() + 2; ++size) {
            u8 buffer[512];
            memset(buffer, 0xAA, sizeof(buffer));
            std::string cut = c.run(Buffer{size, buffer}, c.format);
            // One byte goes to the NUL, capped at the full length. For example, size 5 on a
            // 20-byte text stores 4 bytes, with the 0 at index 4.
            u32 expectedSize = size - 1 < full.size() ? size - 1 : (u32)full.size();
            EXPECT_EQ(cut, full.substr(0, expectedSize)) << c.format << " size " << size;
            EXPECT_EQ(buffer[expectedSize], 0) << c.format << " size " << size;
            // Any byte from index size onward that differs from the 0xAA fill was written past the
            // destination. Only the first such byte is reported.
            for (u32 i = size; i < sizeof(buffer); ++i) {
                if (buffer[i] != 0xAA) {
                    ADD_FAILURE() << c.format << " wrote byte " << i << " into a destination of " << size;
                    break;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- integers

TEST(Format, Integers) {
    // Precision works both as a minimum and as a maximum digit count. %.3d of 7 gives "007", but
    // %.2d of 12345 keeps only "12", and %.0d of 0 gives nothing. '-' together with '0' still pads
    // with zeros. A negative * width left-justifies, and a negative * precision is ignored.
    check({
        {"0", fmt("%d", 0)},
        {"-5", fmt("%i", -5)},
        {"-2147483648", fmt("%d", I32_MIN)},
        {"-9223372036854775808", fmt("%ld", (i64)I64_MIN)},
        {"4294967295", fmt("%u", U32_MAX)},
        {"18446744073709551615", fmt("%llu", (u64)U64_MAX)},
        {"123456789012", fmt("%zu", (u64)123456789012ull)},
        {"-123456789012", fmt("%jd", (i64)-123456789012ll)},
        {"42", fmt("%td", (i64)42)},
        {"7", fmt("%Lu", 7u)},
        {"+5 +0 -5", fmt("%+d %+d %+d", 5, 0, -5)},
        {" 5 -5", fmt("% d % d", 5, -5)},
        {"   42|42   |", fmt("%5d|%-5d|", 42, 42)},
        {"-0042", fmt("%05d", -42)},
        {"+0042", fmt("%+05d", 42)},
        {"00042", fmt("%-05d", 42)},
        {"12", fmt("%.2d", 12345)},
        {"  007", fmt("%5.3d", 7)},
        {"-007", fmt("%.3d", -7)},
        {"", fmt("%.0d", 0)},
        {"   42", fmt("%*d", 5, 42)},
        {"42   |", fmt("%*d|", -5, 42)},
        {"007", fmt("%.*d", 3, 7)},
        {"7", fmt("%.*d", -1, 7)},
    });
}

// h and hh clamp to the 16- and 8-bit ranges instead of wrapping. 70000 becomes 32767, 300 as hhu
// becomes 255, and 0x12345 as hx becomes ffff.
TEST(Format, ShortLengthsSaturate) {
    check({
        {"32767", fmt("%hd", 70000)},
        {"-32768", fmt("%hd", -70000)},
        {"-1234", fmt("%hd", -1234)},
        {"127 -128 5", fmt("%hhd %hhd %hhd", 300, -200, 5)},
        {"255", fmt("%hhu", 300)},
        {"65535", fmt("%hu", U32_MAX)},
        {"ffff", fmt("%hx", 0x12345u)},
        {"ff", fmt("%hhx", 0x1FFu)},
    });
}

// '#' adds 0x or 0b, and adds a leading 0 for octal only when the value isn't already 0. With '0'
// the prefix counts toward the width, so %#08x of 255 is "0x0000ff", eight characters. %p prints
// bare hex, and a null pointer prints as "0".
TEST(Format, RadixConversions) {
    check({
        {"ff FF", fmt("%x %X", 255u, 255u)},
        {"0x0", fmt("%#x", 0u)},
        {"0xFF", fmt("%#X", 255u)},
        {"0x0000ff", fmt("%#08x", 255u)},
        {"    0xff", fmt("%#8x", 255u)},
        {"deadbeefcafe", fmt("%lx", 0xDEADBEEFCAFEull)},
        {"0", fmt("%#o", 0u)},
        {"010 10", fmt("%#o %o", 8u, 8u)},
        {"0b101", fmt("%#b", 5u)},
        {"0 11111111", fmt("%b %b", 0u, 255u)},
        {"1234abcd", fmt("%p", (void*)(umm)0x1234abcd)},
        {"0", fmt("%p", (void*)nullptr)},
        {"%", fmt("%%")},
        {"5%|", fmt("%d%%|", 5)},
    });
}

// An unknown conversion letter is dropped and formatting goes on after it. A directive cut off by
// the end of the format emits nothing.
TEST(Format, UnknownConversionsAndCutDirectives) {
    check({
        {"ab", fmt("a%kb")},
        {"abc", fmt("abc%")},
        {"abc", fmt("abc%-5")},
        {"abc", fmt("abc%5.")},
        {"abc", fmt("abc%ll")},
    });
}

// ---------------------------------------------------------------- text

TEST(Format, Texts) {
    const char raw[3] = {'a', 'b', 'c'};  // not terminated: the precision must stop the read
    // Precision on %s and %S counts bytes but never ends inside a UTF-8 sequence. %.2s on "x" plus
    // a two-byte character stops after "x", and %.1s on a three-byte character yields nothing. A
    // null char pointer prints as empty, and a String may carry an embedded NUL.
    check({
        {"hello", fmt("%s", "hello")},
        {"", fmt("%s", (const char*)nullptr)},
        {"x", fmt("%.2s", "x\xC3\xA9")},
        {"x\xC3\xA9", fmt("%.3s", "x\xC3\xA9")},
        {"\xC3\xA9", fmt("%.2s", "\xC3\xA9z")},
        {"", fmt("%.1s", "\xE2\x82\xAC")},
        {"ab", fmt("%.2s", raw)},
        {"abc", fmt("%.3s", raw)},
        {"     abc", fmt("%8s", "abc")},
        {"000ab", fmt("%05s", "ab")},
        {"counted", fmt("%S", STR("counted"))},
        {"cou", fmt("%.3S", STR("counted"))},
        {"x", fmt("%.2S", STR("x\xC3\xA9"))},
        {std::string("a\0b", 3), fmt("%S", String{3, (u8*)"a\0b"})},
        {"  abc|", fmt("%5S|", STR("abc"))},
        {"", fmt("%S", String{0, nullptr})},
    });
}

// Ids 1 to 16 each give a distinct, non-empty name other than "Unknown". 0, 17 and U32_MAX all
// fall back to "Unknown". The '+' and '_' flags apply the text transforms to the name.
TEST(Format, ProductNames) {
    std::vector<std::string> names;
    for (u32 id = 1; id <= 16; ++id) {
        std::string name = fmt("%P", id);
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name, "Unknown") << id;
        for (const std::string& earlier : names) EXPECT_NE(name, earlier) << id;
        names.push_back(name);
    }
    check({
        {"Unknown", fmt("%P", 0u)},
        {"Unknown", fmt("%P", 17u)},
        {"Unknown", fmt("%P", U32_MAX)},
        {"KR2", fmt("%P", 2u)},
        {"KR2 MINI", fmt("%+P", 3u)},
        {"kr2_mini", fmt("%_P", 3u)},
    });
}

// Characters the formatter doesn't print come out as \x followed by uppercase hex. The %10c case
// expects such an escape without width padding. Printed characters are encoded as UTF-8.
TEST(Format, Characters) {
    check({
        {"A", fmt("%c", 'A')},
        {"  A", fmt("%3c", 'A')},
        {" ~", fmt("%c%c", ' ', '~')},
        {"\\x0A", fmt("%c", '\n')},
        {"\\x00", fmt("%c", 0)},
        {"\\x1F", fmt("%c", 0x1F)},
        {"\\x7F", fmt("%c", 0x7F)},
        {"\\x85", fmt("%c", 0x85)},
        {"\\x600", fmt("%c", 0x600)},
        {"\\x1F600", fmt("%10c", 0x1F600)},
        {"\xC3\xA9", fmt("%c", 0xE9)},
        {"\xEE\x80\x80", fmt("%c", 0xE000)},
    });
}

// Any code point up to 0x10FFFF is encoded as one to four UTF-8 bytes. Anything above writes
// nothing, so the brackets close up.
TEST(Format, CodePoints) {
    check({
        {"A", fmt("%C", 'A')},
        {"\xC3\xA9", fmt("%C", 0xE9)},
        {"\xE2\x82\xAC", fmt("%C", 0x20AC)},
        {"\xF0\x9F\x98\x80", fmt("%C", 0x1F600)},
        {"\xF4\x8F\xBF\xBF", fmt("%C", 0x10FFFF)},
        {"[]", fmt("[%C]", 0x200000)},
        {"[]", fmt("[%C]", U32_MAX)},
    });
}

// ---------------------------------------------------------------- transforms

TEST(Format, TransformsOfTheSampleText) {
    // Words split only where a lowercase letter is followed by an uppercase one, so "USBDevice"
    // stays one word. '<' capitalises each letter that follows a non-letter, and '>' capitalises
    // only the first byte.
    String sample = STR("readUSBDevice list");
    check({
        {"readusbdevice list", fmt("%-S", sample)},
        {"READUSBDEVICE LIST", fmt("%+S", sample)},
        {"read_usbdevice_list", fmt("%_S", sample)},
        {"ReadUsbdeviceList", fmt("%^S", sample)},
        {"read-usbdevice-list", fmt("%~S", sample)},
        {"ReadUSBDevice List", fmt("%<S", sample)},
        {"ReadUSBDevice list", fmt("%>S", sample)},
        {"read_usbdevice_list", fmt("%_s", "readUSBDevice list")},
        {"ReadUsbdeviceList", fmt("%^s", "readUSBDevice list")},
    });
}

// Only ASCII letters change case. Non-ASCII bytes count as non-letters, so '<' upper-cases the 'a'
// that follows a two-byte character, and '+' leaves the non-ASCII bytes as they are. A letter
// after a digit starts with a capital in the '^' form, as in "42Abc".
TEST(Format, TransformRules) {
    check({
        // Words: runs of other bytes are one separator, none at either end.
        {"hello_world_42abc", fmt("%_s", "  --hello__World 42abc--")},
        {"HelloWorld42Abc", fmt("%^s", "  --hello__World 42abc--")},
        {"hello-world-42abc", fmt("%~s", "  --hello__World 42abc--")},
        {"", fmt("%_s", "-- ..")},
        {"\xC3\xA9" "A", fmt("%<s", "\xC3\xA9" "a")},
        {"A1B_C", fmt("%<s", "a1b_c")},
        {"Ab Cd", fmt("%<s", "ab cd")},
        {"1abc", fmt("%>s", "1abc")},
        {"ÀB", fmt("%+s", "Àb")},
        // The last transform flag decides; '-' still left-justifies, '+' still signs.
        {"abc  |", fmt("%+-5S|", STR("aBc"))},
        {"ABC  |", fmt("%-+5S|", STR("aBc"))},
        {"a_bc", fmt("%-_S", STR("aBc"))},
        // Transforms apply only to text.
        {"+5", fmt("%+d", 5)},
        {"ff", fmt("%_x", 255u)},
        // Width pads by the length of the source text.
        {" ab_cd", fmt("%_7s", "ab  cd")},
    });
}

// Plain per-byte rules, written independently of the formatter.
std::string reference_transform(const std::string& in, int transform) {
    // The transform numbers follow the index into the formats table: 1 lower, 2 upper, 3
    // underscore words, 4 joined capitalised words, 5 hyphen words, 6 capital after a non-letter,
    // and 7 first byte upper-cased.
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : (char)c; };
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : (char)c; };
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    std::string out;
    switch (transform) {
        case 1:
            for (char c : in) out += lower(c);
            return out;
        case 2:
            for (char c : in) out += upper(c);
            return out;
        case 6:
            for (size_t i = 0; i < in.size(); ++i) out += (i == 0 || !letter(in[i - 1])) ? upper(in[i]) : in[i];
            return out;
        case 7:
            out = in;
            if (!out.empty()) out[0] = upper(out[0]);
            return out;
        default: break;
    }
    // Words: split first, then join.
    std::vector<std::string> words;
    std::string word;
    // Any byte that is not an ASCII letter or digit ends the current word and is dropped, so
    // separator runs and separators at either end vanish.
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = in[i];
        if (!letter(c) && !digit(c)) {
            if (!word.empty()) words.push_back(word), word.clear();
            continue;
        }
        if (!word.empty() && c >= 'A' && c <= 'Z' && in[i - 1] >= 'a' && in[i - 1] <= 'z')
            words.push_back(word), word.clear();
        word += (char)c;
    }
    if (!word.empty()) words.push_back(word);
    for (size_t w = 0; w < words.size(); ++w) {
        // Separators go only between words: '_' for 3, '-' for 5, and none for 4.
        if (w && transform != 4) out += transform == 3 ? '_' : '-';
        for (size_t i = 0; i < words[w].size(); ++i) {
            unsigned char c = words[w][i];
            // Only the '^' form capitalises: a word's first byte and any byte after a digit.
            // Everything else in a word is lower-cased.
            bool start = transform == 4 && (i == 0 || digit(words[w][i - 1]));
            out += start ? upper(c) : lower(c);
        }
    }
    return out;
}

TEST(Format, TransformsMatchThePerByteRulesOnRandomInput) {
    // Index 0 is left empty so that a transform number indexes its format directly.
    const char* formats[8] = {nullptr, "%-S", "%+S", "%_S", "%^S", "%~S", "%<S", "%>S"};
    // Bytes around the letter ranges' edges, digits, separators and non-ASCII.
    const unsigned char pool[] = {'a', 'z', 'A', 'Z', 'm', 'Q', '@', '[', '`', '{', '0', '9', ' ', '-',
                                  '_', '.', 0x80, 0xC3, 0xA9, 0xE1, 0xFA, 0xDA, 0x7F, 0x01, 'k', 'K'};
    // The fixed seed makes every failing input reproducible.
    std::mt19937 rng(12345);
    std::vector<u8> source(300), dest(400);
    for (int round = 0; round < 4000; ++round) {
        size_t length = rng() % 120;
        // Offsets from 0 to 15 on both the source and the destination make each transform start at
        // every position within a 16-byte span.
        size_t sourceOffset = rng() % 16, destOffset = rng() % 16;
        std::string text;
        for (size_t i = 0; i < length; ++i) text += (char)pool[rng() % sizeof(pool)];
        memcpy(source.data() + sourceOffset, text.data(), length);
        String str = {(u32)length, source.data() + sourceOffset};
        for (int transform = 1; transform <= 7; ++transform) {
            std::string expected = reference_transform(text, transform);
            // One round in four draws a capacity from 1 to length+1, so the cut falls inside the
            // text or just past it. Otherwise 300 exceeds any output, since a transform never
            // lengthens a text of under 120 bytes.
            u32 capacity = (rng() % 4 == 0) ? (u32)(rng() % (length + 2) + 1) : 300;
            String result = string_format(Buffer{capacity, dest.data() + destOffset}, formats[transform], str);
            std::string actual((const char*)result.data, result.size);
            // capacity-1 accounts for the NUL. substr clamps when the capacity exceeds the
            // expected length.
            ASSERT_EQ(actual, expected.substr(0, capacity - 1))
                << "transform " << transform << " on '" << text << "' capacity " << capacity;
            ASSERT_EQ(string_format(Buffer{0, nullptr}, formats[transform], str).size, expected.size())
                << "transform " << transform << " counting on '" << text << "'";
        }
    }
}

// ---------------------------------------------------------------- spacing form of S

TEST(Format, SpacingForm) {
    // A plain "% S" writes as many spaces as its argument. With '>' and a width, spaces bring the
    // output so far up to that column, and nothing is added once it is reached or passed. For
    // example, "name: x" is 7 bytes, so 8 spaces reach column 15.
    check({
        {"ab   |", fmt("ab% S|", 3u)},
        {"ab|", fmt("ab% S|", 0u)},
        {"ab    |", fmt("ab% >6S|", 6u)},
        {"abcdefgh|", fmt("abcdefgh% >6S|", 6u)},
        {"abcdef|", fmt("abcdef% >6S|", 6u)},
        {"name: x        value", fmt("name: %s% >15Svalue", "x", 15u)},
        {"1234      |5", fmt("%d% >10S|%d", 1234, 10u, 5)},
    });
}

TEST(Format, SpacingFormPadsToWhatWasWritten) {
    // Once the destination is full the column is measured on the stored bytes.
    u8 buffer[8];
    // The 8-byte buffer stores "abcdefg", which is already past column 4. Counting goes on with
    // the full text, so 10 bytes plus 2 spaces give 12.
    String result = string_format(BUFFER(buffer), "abcdefghij% >4S", 4u);
    EXPECT_EQ(std::string((const char*)result.data, result.size), "abcdefg");
    EXPECT_EQ(string_format(Buffer{0, nullptr}, "abcdefghij% >12S", 12u).size, 12u);
}

// ---------------------------------------------------------------- own conversions

TEST(Format, Versions) {
    // The expected texts trace the layout. In 0x0102800A the top byte is 1 and the next is 2. The
    // low 16 bits 0x800A have bit 15 set, which prints "-dirty", and 0x000A, which prints 10.
    check({
        {"1.2.10-dirty", fmt("%V", 0x0102800Au)},
        {"3.4.5", fmt("%V", 0x03040005u)},
        {"255.255.32767-dirty", fmt("%V", U32_MAX)},
        {"0.0.0", fmt("%V", 0u)},
        {"   1.2.3", fmt("%8V", 0x01020003u)},
    });
}

TEST(Format, Guids) {
    // Bytes 0 to 15 show that the first group is printed byte-reversed ("03020100"). So are the
    // two 2-byte groups that follow. The last eight bytes are printed in order.
    Guid guid;
    for (u8 i = 0; i < 16; ++i) guid.bytes[i] = i;
    Guid zero = {};
    check({
        {"03020100-0504-0706-0809-0a0b0c0d0e0f", fmt("%U", guid)},
        {"00000000-0000-0000-0000-000000000000", fmt("%U", zero)},
        {"[03020100-0504-0706-0809-0a0b0c0d0e0f] 7", fmt("[%U] %d", guid, 7)},
    });
}

// The port is printed after a colon only when NetAddress_PrintPort is set.
TEST(Format, Ipv4Addresses) {
    check({
        {"192.168.1.20", fmt("%@", ipv4(192, 168, 1, 20))},
        {"192.168.1.20:8080", fmt("%@", ipv4(192, 168, 1, 20, NetAddress_PrintPort, 8080))},
        {"0.0.0.0", fmt("%@", ipv4(0, 0, 0, 0))},
        {"10.0.0.1 then 5", fmt("%@ then %d", ipv4(10, 0, 0, 1), 5)},
    });
}

// Only a run of at least two zero groups becomes "::". Of two runs, the longer one is collapsed,
// and of equal runs the first one. Groups print in lowercase hex. The scope follows '%', and with
// a port the address goes inside brackets.
TEST(Format, Ipv6Addresses) {
    check({
        {"2001:db8::1:0:0:1", fmt("%@", ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}))},
        {"2001:db8:0:1:1:1:1:1", fmt("%@", ipv6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}))},
        {"2001:db8:0:0:1::", fmt("%@", ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}))},
        {"2001:db8::1", fmt("%@", ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}))},
        {"::", fmt("%@", ipv6({0, 0, 0, 0, 0, 0, 0, 0}))},
        {"::1", fmt("%@", ipv6({0, 0, 0, 0, 0, 0, 0, 1}))},
        {"1::", fmt("%@", ipv6({1, 0, 0, 0, 0, 0, 0, 0}))},
        {"1:0:1:0:1:0:1:0", fmt("%@", ipv6({1, 0, 1, 0, 1, 0, 1, 0}))},
        {"abcd:ef01::", fmt("%@", ipv6({0xABCD, 0xEF01, 0, 0, 0, 0, 0, 0}))},
        {"::ffff:10.0.0.1", fmt("%@", ipv4_mapped(10, 0, 0, 1))},
        {"fe80::1%3", fmt("%@", ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, NetAddress_PrintScope, 0, 3))},
        {"[fe80::1%3]:443",
         fmt("%@", ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, NetAddress_PrintScope | NetAddress_PrintPort, 443, 3))},
        {"[::1]:65535", fmt("%@", ipv6({0, 0, 0, 0, 0, 0, 0, 1}, NetAddress_PrintPort, 65535))},
    });
}

// %q takes a callback and a u64. A null callback writes nothing but still consumes both arguments,
// so the following %d reads 7. Width pads the callback's output.
TEST(Format, Callbacks) {
    check({
        {"<cb:42>", fmt("<%q>", tagged_callback, (u64)42)},
        {"|7", fmt("%q|%d", (FormatCallback*)nullptr, (u64)99, 7)},
        {"   cb:1", fmt("%7q", tagged_callback, (u64)1)},
        {std::string(256, 'z'), fmt("%q", overlong_callback, (u64)0)},
    });
}

TEST(Format, StoresTheLengthSoFar) {
    // %n stores the count so far into a u32: 3 after "abc" and 8 after "abcdef12". A null pointer
    // is skipped.
    u32 first = 0xFFFF, second = 0xFFFF;
    EXPECT_EQ(fmt("abc%ndef%d%n", &first, 12, &second), "abcdef12");
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(second, 8u);
    // Writing mode stores what was stored, counting mode what was counted.
    u8 buffer[4];
    string_format(BUFFER(buffer), "abcdef%n", &first);
    EXPECT_EQ(first, 3u);
    string_format(Buffer{0, nullptr}, "abcdef%n", &first);
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(fmt("ab%nc", (u32*)nullptr), "abc");
}

// ---------------------------------------------------------------- floats (float_dragonbox)

TEST(Format, Floats) {
    // Halves round away from zero: 0.125 at two places gives 0.13, and 2.5 at none gives 3. The
    // exponent has no padding ("e+0"). A negative * precision gives the shortest text.
    check({
        {"1.500000", fmt("%f", 1.5)},
        {"0.13", fmt("%.2f", 0.125)},
        {"0.1", fmt("%g", 0.1)},
        {"0.1", fmt("%.3g", 0.1)},
        {"1.500000e+0", fmt("%e", 1.5)},
        {"1.5e+3", fmt("%.1e", 1500.0)},
        {"+2.0", fmt("%+.1f", 2.0)},
        {"   -1.50", fmt("%8.2f", -1.5)},
        {"-0001.50", fmt("%08.2f", -1.5)},
        {"-1.50   |", fmt("%-8.2f|", -1.5)},
        {"0.1", fmt("%.*f", -1, 0.1)},
        {"3", fmt("%.0f", 2.5)},
    });
}

TEST(Format, UppercaseFloatConversions) {
    // E asks for the engineering exponent (a multiple of 3, up to three digits before the
    // point); F is f; G is g (shortest text). The exponent letter stays "e".
    check({
        {"12.345e+3", fmt("%.*E", -1, 12345.0)},
        {"120e+6", fmt("%.1E", 123000000.0)},  // rounded at the first digit after the first, then laid out
        {"1.500e+0", fmt("%.3E", 1.5)},
        {"-4.2e-3", fmt("%.*E", -1, -0.0042)},
        {"1.500000", fmt("%F", 1.5)},
        {"-0.13", fmt("%.2F", -0.125)},
        {"0.1", fmt("%G", 0.1)},
        {"1e+20", fmt("%G", 1e20)},
        {"+2.5", fmt("%+G", 2.5)},
    });
}

// Normal values print as 0x1 and a hex fraction without trailing zeros, so 1.0 is "0x1p+0". Zeros,
// infinities and NaN print as decimal text or words. The smallest denormal keeps a leading 0 and
// exponent -1022. %A gives the same text as %a here.
TEST(Format, HexFloats) {
    check({
        {"0x1p+0", fmt("%a", 1.0)},
        {"-0x1.8p-1", fmt("%a", -0.75)},
        {"0x1.8p-1", fmt("%A", 0.75)},
        {"+0x1p+1", fmt("%+a", 2.0)},
        {"0.0", fmt("%a", 0.0)},
        {"-0.0", fmt("%a", -0.0)},
        {"inf", fmt("%a", std::numeric_limits<double>::infinity())},
        {"-inf", fmt("%a", -std::numeric_limits<double>::infinity())},
        {"nan", fmt("%a", std::numeric_limits<double>::quiet_NaN())},
        {"0x0.0000000000001p-1022", fmt("%a", std::numeric_limits<double>::denorm_min())},
    });
}

// Width picks the component count, 2 to 4. Precision sets the digits per component, and the
// components are joined by ", ". Without a precision six digits are printed, and a negative *
// precision gives the shortest text.
TEST(Format, Vectors) {
    check({
        {"1.0, 2.5", fmt("%2.1v", v2(1.0f, 2.5f))},
        {"1, 2, 3", fmt("%3.0v", v3(1.0f, 2.0f, 3.0f))},
        {"0.50, -1.00, 2.00, 4.00", fmt("%4.2v", v4(0.5f, -1.0f, 2.0f, 4.0f))},
        {"+1.0, +2.0 7", fmt("%+2.1v %d", v2(1.0f, 2.0f), 7)},
        {"1.000000, 2.000000", fmt("%2v", v2(1.0f, 2.0f))},
        {"0.5, 0.25", fmt("%.*v", -1, v2(0.5f, 0.25f))},
    });
}

// Sizes scale by 1024 per unit, so 1536 becomes 1.5kB. '+' adds a sign and width pads like
// numbers.
TEST(Format, ByteSizes) {
    check({
        {"1.500kB", fmt("%m", (u64)1536)},
        {"0.000B", fmt("%m", (u64)0)},
        {"10.000B", fmt("%m", (u64)10)},
        {"11.00B", fmt("%m", (u64)11)},
        {"1023.0B", fmt("%m", (u64)1023)},
        {"5.000MB", fmt("%m", (u64)MEGABYTES(5))},
        {"3.000GB", fmt("%m", (u64)GIGABYTES(3))},
        {"+1.000kB", fmt("%+m", (u64)1024)},
        {"  1.500kB", fmt("%9m", (u64)1536)},
    });
}

// ---------------------------------------------------------------- append and arenas

TEST(Format, AppendWritesBehindTheBase) {
    // Appends after base.size within a total of maxCount bytes. With maxCount 6, "abc" gains "12"
    // and the NUL goes at index 5.
    char buffer[16];
    memset(buffer, 0xAA, sizeof(buffer));
    memcpy(buffer, "abc", 3);
    String base = {3, (u8*)buffer};
    String result = string_append_format(base, sizeof(buffer), "%d-%s", 12, "x");
    EXPECT_EQ(result.data, base.data);
    EXPECT_EQ(std::string(buffer, result.size), "abc12-x");
    EXPECT_EQ(buffer[result.size], 0);

    memset(buffer + 3, 0xAA, sizeof(buffer) - 3);
    result = string_append_format(base, 6, "%d-%s", 12, "x");
    EXPECT_EQ(std::string(buffer, result.size), "abc12");
    EXPECT_EQ(buffer[5], 0);
    EXPECT_EQ((u8)buffer[6], 0xAA);
}

TEST(Format, AppendToAFullBaseChecksAndWritesNothing) {
    // A base of 10 bytes with maxCount 10 leaves no room even for the NUL. The check is logged and
    // the base comes back unchanged.
    LogCapture log;
    char buffer[16];
    memset(buffer, 0xAA, sizeof(buffer));
    String base = {10, (u8*)buffer};
    String result = string_append_format(base, 10, "more");
    EXPECT_EQ(result.size, 10u);
    EXPECT_EQ((u8)buffer[10], 0xAA);
    EXPECT_NE(log.text().find("Assertion 'base.size <= (maxCount - 1)' failed, 10 <= 9."), std::string::npos)
        << log_capture_text();
}

TEST(Format, ArenaFormatAllocatesExactlyOnce) {
    // The text is measured and then allocated at its exact size plus the NUL. "block 7 of image"
    // is 16 bytes, so 17 are used. "path/file" then adds 9 + 1 bytes to the same block.
    MemoryArena arena = {};
    String a = arena_format(&arena, "block %u of %S", 7u, STR("image"));
    EXPECT_EQ(std::string((const char*)a.data, a.size), "block 7 of image");
    EXPECT_EQ(a.data[a.size], 0);
    ASSERT_NE(arena.currentBlock, nullptr);
    EXPECT_EQ(arena.currentBlock->used, a.size + 1u);

    char* c = arena_format_cstr(&arena, "%s/%s", "path", "file");
    EXPECT_STREQ(c, "path/file");
    EXPECT_EQ(arena.currentBlock->used, a.size + 1u + 10u);

    // Bigger than a block: one fresh block of exactly the text's size plus its NUL.
    u64 blocks = memory_block_count();
    String big = arena_format(&arena, "%2000000d", 5);
    EXPECT_EQ(big.size, 2000000u);
    EXPECT_EQ(big.data[big.size - 1], '5');
    EXPECT_EQ(big.data[big.size], 0);
    EXPECT_EQ(memory_block_count(), blocks + 1);
    EXPECT_EQ(arena.currentBlock->size, 2000001u);
    EXPECT_EQ(arena.currentBlock->used, 2000001u);
    arena_free(&arena);
}

// ---------------------------------------------------------------- checks

TEST(Format, OversizedStringIsReportedAndCut) {
    // A String claiming I32_MAX bytes over only 32 real ones trips the size check. Only the 7
    // bytes the 8-byte destination can take are read. The plain and the padded path each report
    // the check once.
    LogCapture log;
    u8 bytes[32];
    memset(bytes, 'q', sizeof(bytes));
    String huge = {0x7FFFFFFF, bytes};
    u8 buffer[8];
    String plain = string_format(BUFFER(buffer), "%S", huge);
    EXPECT_EQ(std::string((const char*)plain.data, plain.size), "qqqqqqq");
    String padded = string_format(BUFFER(buffer), "%3S", huge);
    EXPECT_EQ(padded.size, 7u);
    std::string text = log.text();
    const char* message = "Assertion 'str.size < I32_MAX' failed, 2147483647 < 2147483647.";
    size_t first = text.find(message);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(message, first + 1), std::string::npos) << "both paths check: " << text;
}

TEST(Format, StoredLengthBeyondI32IsReported) {
    LogCapture log;
    u32 stored = 0;
    // A width of I32_MAX plus the 'x' makes the count 2^31. %n still stores it and the size is
    // still returned, but the total check fires.
    String counted = string_format(Buffer{0, nullptr}, "%*dx%n", I32_MAX, 1, &stored);
    EXPECT_EQ(counted.size, 0x80000000u);
    EXPECT_EQ(stored, 0x80000000u);
    EXPECT_NE(log.text().find("Assertion '(i64)((u64)dest.size) <= (i64)I32_MAX' failed, 2147483648 <= 2147483647."),
              std::string::npos)
        << log_capture_text();
}

// Every checked path runs with valid arguments, so no assertion text may appear in the log.
TEST(Format, ChecksStaySilentOnOrdinaryInput) {
    LogCapture log;
    u32 stored;
    fmt("%S %s %n %5.2d %q", STR("abc"), "def", &stored, 7, tagged_callback, (u64)3);
    EXPECT_EQ(log.text().find("Assertion"), std::string::npos) << log_capture_text();
}

}  // namespace

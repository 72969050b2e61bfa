// Shortest float text: layouts, precision rounding, the hexadecimal form, cutting to the
// destination, and the shortest round trip checked against strtod and std::to_chars.
#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decimo/src/float_dragonbox.h"
#include "harness/log_capture.h"
#include "tarnel/src/halvo_log.h"

namespace {


std::string format(double value, u32 flags, i32 precision) {
    u8 buffer[256];
    memset(buffer, 0xAA, sizeof(buffer));
    u32 length = format_double(value, sizeof(buffer), buffer, flags, precision);
    EXPECT_LT(length, sizeof(buffer));
    EXPECT_EQ(buffer[length], 0) << "no NUL after the text";
    std::string text((const char*)buffer, length);
    // A destination too small to write into directly must give the same text when it fits.
    u8 small[32];
    u32 smallLength = format_double(value, sizeof(small), small, flags, precision);
    if (length < sizeof(small)) {
        EXPECT_EQ(std::string((const char*)small, smallLength), text);
    }
    return text;
}

std::string format_hex(u64 significand, i32 exponent) {
    u8 buffer[64];
    u32 length = format_double_hex(sizeof(buffer), buffer, significand, exponent);
    EXPECT_EQ(buffer[length], 0);
    return std::string((const char*)buffer, length);
}

double from_bits(u64 bits) {
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

u64 to_bits(double d) {
    u64 bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

struct FormatCase {
    double value;
    u32 flags;
    i32 precision;
    const char* expected;
};

void check_cases(const FormatCase* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const FormatCase& c = cases[i];
        EXPECT_EQ(format(c.value, c.flags, c.precision), c.expected)
            << "value " << c.value << " flags " << c.flags << " precision " << c.precision;
    }
}

constexpr u32 EXP = FloatFormat_Exponent;
constexpr u32 ENG = FloatFormat_Engineering;
constexpr u32 ALT = FloatFormat_Alternate;
constexpr u32 PLUS = FloatFormat_Plus;

TEST(FloatDragonbox, EdgeCases) {
    static const FormatCase cases[] = {
        {0.1, 0, -1, "0.1"},
        {1e16, 0, -1, "10000000000000000"},
        {1e17, 0, -1, "1e+17"},
        {1e-7, 0, -1, "0.0000001"},
        {1e-8, 0, -1, "1e-8"},
        {2.5, 0, 0, "3"},
        {0.125, 0, 2, "0.13"},
        {9.99, 0, 1, "10.0"},
        {-0.0, 0, 0, "-0"},
        {DBL_MAX, 0, -1, "1.7976931348623157e+308"},
        {5e-324, 0, -1, "5e-324"},
        {DBL_MIN, 0, -1, "2.2250738585072014e-308"},
    };
    check_cases(cases, ARRAY_COUNT(cases));
}

TEST(FloatDragonbox, ZeroInfinityAndNan) {
    static const FormatCase cases[] = {
        {0.0, 0, 0, "0"},
        {0.0, 0, -1, "0.0"},
        {0.0, 0, 1, "0.0"},
        {0.0, 0, 4, "0.0000"},
        {-0.0, 0, -1, "-0.0"},
        {0.0, PLUS, -1, "+0.0"},
        {0.0, EXP, -1, "0.0"},
        {0.0, ENG | ALT, 0, "0"},
        {INFINITY, 0, -1, "inf"},
        {-INFINITY, 0, 3, "-inf"},
        {INFINITY, PLUS, -1, "+inf"},
        {-INFINITY, PLUS, -1, "-inf"},
        {NAN, 0, -1, "nan"},
        {-NAN, 0, -1, "-nan"},
        {NAN, PLUS | EXP, 2, "+nan"},
    };
    check_cases(cases, ARRAY_COUNT(cases));
}

TEST(FloatDragonbox, Layouts) {
    static const FormatCase cases[] = {
        // Fixed, with the point inside, before and after the digits.
        {123.456, 0, -1, "123.456"},
        {0.001234, 0, -1, "0.001234"},
        {1234500.0, 0, -1, "1234500"},
        {1.0, 0, -1, "1"},
        {-2.75, 0, -1, "-2.75"},
        {1.5, PLUS, -1, "+1.5"},
        {12345678901234568.0, 0, -1, "12345678901234568"},
        {123456789012345680.0, 0, -1, "1.2345678901234568e+17"},
        {1.5e-7, 0, -1, "0.00000015"},
        {1.5e-8, 0, -1, "1.5e-8"},
        // Alternate form: integral fixed results get ".0".
        {1.0, ALT, -1, "1.0"},
        {100.0, ALT, -1, "100.0"},
        {1e16, ALT, -1, "10000000000000000.0"},
        {2.5, ALT, 0, "3.0"},
        {2.5, ALT, -1, "2.5"},
        {1e17, ALT, -1, "1e+17"},
        // Exponent form: no point for a single digit.
        {1.0, EXP, -1, "1e+0"},
        {123.456, EXP, -1, "1.23456e+2"},
        {-0.00042, EXP, -1, "-4.2e-4"},
        {1e100, EXP, -1, "1e+100"},
        {1.5, EXP | PLUS, -1, "+1.5e+0"},
        {5e-324, EXP, -1, "5e-324"},
        // Shortest exponent form as it comes out of range, every digit count and exponent width.
        {2e-9, 0, -1, "2e-9"},
        {4.5e+18, 0, -1, "4.5e+18"},
        {-3.25e-45, 0, -1, "-3.25e-45"},
        {1.2345678901234567e-100, 0, -1, "1.2345678901234567e-100"},
        {9.876543210987654e+200, 0, -1, "9.876543210987654e+200"},
        {-1.0000000000000002e+300, 0, -1, "-1.0000000000000002e+300"},
        {7.000000000000002e-80, 0, -1, "7.000000000000002e-80"},  // 7e-80 and one step up
        // Engineering: exponent a multiple of three, one to three digits before the point.
        {12345.0, ENG, -1, "12.345e+3"},
        {123456.0, ENG, -1, "123.456e+3"},
        {1e5, ENG, -1, "100e+3"},
        {1e4, ENG, -1, "10e+3"},
        {1.0, ENG, -1, "1e+0"},
        {0.001, ENG, -1, "1e-3"},
        {0.01, ENG, -1, "10e-3"},
        {0.1, ENG, -1, "100e-3"},
        {0.000123, ENG, -1, "123e-6"},
        {-4.5e-10, ENG, -1, "-450e-12"},
        {1.5e20, ENG | EXP, -1, "150e+18"},
    };
    check_cases(cases, ARRAY_COUNT(cases));
}

// The exponent text comes from a table of magnitudes: every decimal exponent a double has,
// both signs, and the widths 1 to 3, in the shortest and the rounded exponent form.
TEST(FloatDragonbox, ExponentTextOfEveryDecimalExponent) {
    for (int p = -324; p <= 308; p++) {
        double value = std::strtod(((p == -324 ? "5e" : "1e") + std::to_string(p)).c_str(), nullptr);
        std::string exponent = std::string(p < 0 ? "e-" : "e+") + std::to_string(p < 0 ? -p : p);
        std::string digit = p == -324 ? "5" : "1";
        ASSERT_EQ(format(value, EXP, -1), digit + exponent) << p;
        ASSERT_EQ(format(-value, EXP, 2), "-" + digit + ".00" + exponent) << p;
        if (p < -7 || p > 16) {
            ASSERT_EQ(format(value, 0, -1), digit + exponent) << p;  // out of the fixed range
        }
    }
}

TEST(FloatDragonbox, PrecisionRounding) {
    static const FormatCase cases[] = {
        // Fixed: half up on the shortest digits, missing digits are zeros.
        {1.5, 0, 3, "1.500"},
        {123.456, 0, 0, "123"},
        {123.456, 0, 2, "123.46"},
        {0.15, 0, 1, "0.2"},  // the shortest digits are "15", although the double is below 0.15
        {0.5, 0, 0, "1"},
        {0.05, 0, 1, "0.1"},
        {0.04, 0, 1, "0.0"},
        {0.001, 0, 2, "0.00"},
        {0.0005, 0, 3, "0.001"},
        {1e-5, 0, 3, "0.000"},
        {1e-7, 0, 8, "0.00000010"},
        {-1.5, 0, 0, "-2"},
        {1.5, 0, 20, "1.50000000000000000000"},
        // Carries through nines, and a leading "1" when the carry runs off the front.
        {9.99, 0, 0, "10"},
        {999.96, 0, 1, "1000.0"},
        {99.5, 0, 0, "100"},
        {0.996, 0, 2, "1.00"},
        {0.0996, 0, 2, "0.10"},
        {1.996, 0, 2, "2.00"},
        {19.95, 0, 1, "20.0"},
        // Fixed requested but the point is out of range: exponent form with the same precision.
        {1e20, 0, 2, "1.00e+20"},
        {1.5e-9, 0, 3, "1.500e-9"},
        // Exponent: the precision counts the digits after the first.
        {9.99, EXP, 1, "1.0e+1"},
        {9.96, EXP, 1, "1.0e+1"},
        {1.25, EXP, 1, "1.3e+0"},
        {123.456, EXP, 0, "1e+2"},
        {123.456, EXP, 6, "1.234560e+2"},
        {9.5, EXP, 0, "1e+1"},
        {DBL_MAX, EXP, 2, "1.80e+308"},
        // Engineering: the same significant digits, laid out around a multiple of three.
        {12345.0, ENG, 3, "12.35e+3"},
        {12345.0, ENG, 1, "12e+3"},
        {99999.0, ENG, 1, "100e+3"},
        {999.9, ENG, 2, "1.00e+3"},
        {0.1, ENG, 0, "100e-3"},
        // Alternate with a precision of zero.
        {9.99, ALT, 0, "10.0"},
    };
    check_cases(cases, ARRAY_COUNT(cases));
}

TEST(FloatDragonbox, CutToDestination) {
    u8 small[5];
    EXPECT_EQ(format_double(123.456, sizeof(small), small, 0, -1), 4u);
    EXPECT_STREQ((const char*)small, "123.");

    // A large precision fills the formatter's 256 bytes and no more.
    u8 buffer[300];
    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(format_double(1.0, 256, buffer, 0, 1000000), 255u);
    EXPECT_EQ(buffer[255], 0);
    EXPECT_EQ(buffer[256], 0xAA);
    EXPECT_EQ(std::string((const char*)buffer, 4), "1.00");
    EXPECT_EQ(format_double(1e300, 256, buffer, EXP, I32_MAX), 255u);
    EXPECT_EQ(buffer[256], 0xAA);
    EXPECT_EQ(format_double(-0.0, 256, buffer, 0, I32_MAX), 255u);
    EXPECT_EQ(buffer[256], 0xAA);
}

// Too-small destinations are reported and still never overrun.
TEST(FloatDragonbox, SmallDestinationsAreReportedAndCut) {
    LogCapture log;
    u8 buffer[64];
    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(format_double(-INFINITY, 3, buffer, 0, -1), 2u);
    EXPECT_STREQ((const char*)buffer, "-i");
    EXPECT_EQ(buffer[3], 0xAA);
    EXPECT_EQ(format_double(1.0, 0, buffer, 0, -1), 0u);

    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(format_double_hex(16, buffer, 0x1FFFFFFFFFFFFFull, 1000), 15u);
    EXPECT_STREQ((const char*)buffer, "0x1.FFFFFFFFFFF");
    EXPECT_EQ(buffer[16], 0xAA);

    EXPECT_EQ(format_double_hex(sizeof(buffer), buffer, 1ull << 52, -2500), 9u);
    EXPECT_STREQ((const char*)buffer, "0x1p-2500");

    std::string text = log.text();
    const char* expected[] = {
        "Assertion 'buffer.size > 4' failed, 3 > 4.",
        "Assertion 'buffer.size > 4' failed, 0 > 4.",
        "Assertion 'buffer.size > minBufferSize' failed, 16 > 31.",
        "Assertion 'magnitude < 2000' failed, 2500 < 2000.",
    };
    for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << e << "\n---\n" << text;
}

TEST(FloatDragonbox, HexForm) {
    struct HexCase {
        u64 significand;
        i32 exponent;
        const char* expected;
    };
    static const HexCase cases[] = {
        {1ull << 52, 0, "0x1p+0"},
        {0x18000000000000ull, -1, "0x1.8p-1"},
        {0x1A000000000000ull, 10, "0x1.Ap+10"},
        {0x1ABC0000000000ull, -5, "0x1.ABCp-5"},
        {0x1FFFFFFFFFFFFFull, 1023, "0x1.FFFFFFFFFFFFFp+1023"},
        {1ull << 52, -1022, "0x1p-1022"},
        {1, -1022, "0x0.0000000000001p-1022"},
        {0x8000000000000ull, -1022, "0x0.8p-1022"},
    };
    for (const HexCase& c : cases) {
        EXPECT_EQ(format_hex(c.significand, c.exponent), c.expected) << c.expected;
    }
}

// The C library writes the same form in lowercase; compare on random finite values.
TEST(FloatDragonbox, HexFormMatchesPrintf) {
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; i++) {
        u64 bits = random() & ~(1ull << 63);
        u32 biased = (u32)(bits >> 52);
        if (biased == 0x7FF || bits == 0) continue;
        u64 fraction = bits & ((1ull << 52) - 1);
        u64 significand = biased ? fraction | (1ull << 52) : fraction;
        i32 exponent = biased ? (i32)biased - 1023 : -1022;
        std::string ours = format_hex(significand, exponent);
        for (char& c : ours) c = (char)std::tolower((unsigned char)c);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%a", from_bits(bits));
        ASSERT_EQ(ours, expected) << std::hex << bits;
    }
}

// ---------------------------------------------------------------- round trip

// Significant digits of a decimal text: mantissa digits without leading and trailing zeros.
// (No allocation here: it runs millions of times under the sanitizers.)
int significant_digits(const char* text, size_t length) {
    int first = -1, last = -1, index = 0;
    for (size_t i = 0; i < length && text[i] != 'e'; i++) {
        if (text[i] < '0' || text[i] > '9') continue;
        if (text[i] != '0') {
            if (first < 0) first = index;
            last = index;
        }
        index++;
    }
    return first < 0 ? 0 : last - first + 1;
}

// Digits and decimal exponent of a scientific text "d.ddde+X" (or "de+X").
struct Scientific {
    char digits[32];
    size_t count;
    int exponent;
};

Scientific parse_scientific(const char* text, size_t length) {
    Scientific s{};
    size_t i = 0;
    if (i < length && text[i] == '-') i++;
    for (; i < length && text[i] != 'e'; i++) {
        if (text[i] != '.' && s.count < sizeof(s.digits)) s.digits[s.count++] = text[i];
    }
    if (i + 1 < length) std::from_chars(text + i + (text[i + 1] == '+' ? 2 : 1), text + length, s.exponent);
    return s;
}

bool same_scientific(const Scientific& a, const Scientific& b) {
    return a.count == b.count && memcmp(a.digits, b.digits, a.count) == 0 && a.exponent == b.exponent;
}

// The general text reads back to the same double with exactly as many significant digits as
// std::to_chars' shortest form, and the exponent form gives the very same digits and exponent.
// Returns an assertion result rather than asserting so the million-value loops stay cheap.
testing::AssertionResult round_trips(double value) {
    u8 ours[256];
    u32 length = format_double(value, sizeof(ours), ours, 0, -1);
    char* end = nullptr;
    double back = std::strtod((const char*)ours, &end);
    if (end != (char*)ours + length || to_bits(back) != to_bits(value)) {
        return testing::AssertionFailure() << (const char*)ours << " does not read back as bits " << std::hex
                                           << to_bits(value);
    }
    if (value == 0) return testing::AssertionSuccess();  // zero has its own fixed texts

    // std::to_chars' plain form writes large integers with all their exact digits, so the
    // scientific form is the reference for the shortest digits.
    char reference[64];
    auto scientific = std::to_chars(reference, reference + sizeof(reference), value, std::chars_format::scientific);
    if (significant_digits((const char*)ours, length) != significant_digits(reference, scientific.ptr - reference)) {
        return testing::AssertionFailure() << (const char*)ours << " has not the digit count of "
                                           << std::string(reference, scientific.ptr);
    }

    u32 expLength = format_double(value, sizeof(ours), ours, FloatFormat_Exponent, -1);
    Scientific a = parse_scientific((const char*)ours, expLength);
    Scientific b = parse_scientific(reference, scientific.ptr - reference);
    if (!same_scientific(a, b)) {
        return testing::AssertionFailure() << (const char*)ours << " differs from "
                                           << std::string(reference, scientific.ptr);
    }
    return testing::AssertionSuccess();
}

TEST(FloatDragonboxRoundTrip, SpecialValues) {
    std::vector<double> values = {0.1,  1e16, 1e17, 1e-7, 1e-8, DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 1.0, 2.0, 0.3,
                                  1.0 / 3.0, 2.0 / 3.0, 9007199254740992.0, 9007199254740993.0, 123456789.0,
                                  5e-324, 1e-323, 2.2250738585072009e-308, 4.9406564584124654e-324};
    for (int p = -300; p <= 300; p++) values.push_back(std::pow(10.0, p));
    for (int p = -300; p <= 300; p++) values.push_back(std::strtod(("1e" + std::to_string(p)).c_str(), nullptr));
    for (double v : values) {
        ASSERT_TRUE(round_trips(v));
        ASSERT_TRUE(round_trips(-v));
        ASSERT_TRUE(round_trips(std::nextafter(v, 0.0)));
        ASSERT_TRUE(round_trips(std::nextafter(v, INFINITY)));
    }
}

// Every power of two takes the asymmetric-interval path; every subnormal exponent is the same.
TEST(FloatDragonboxRoundTrip, AllPowersOfTwoAndTheirNeighbours) {
    for (u64 biased = 1; biased < 0x7FF; biased++) {
        u64 bits = biased << 52;
        ASSERT_TRUE(round_trips(from_bits(bits)));
        ASSERT_TRUE(round_trips(from_bits(bits + 1)));
        ASSERT_TRUE(round_trips(from_bits(bits - 1)));
    }
    for (u64 shift = 0; shift < 52; shift++) {
        ASSERT_TRUE(round_trips(from_bits(1ull << shift)));
        ASSERT_TRUE(round_trips(from_bits((1ull << shift) + 1)));
    }
}

// Short decimals and integers hit the exact-endpoint and tie checks that random bits rarely do.
TEST(FloatDragonboxRoundTrip, ShortDecimalsAndIntegers) {
    for (int i = 1; i <= 200000; i++) ASSERT_TRUE(round_trips((double)i));
    for (int i = 1; i <= 100000; i++) {
        ASSERT_TRUE(round_trips(i / 1000.0));
        ASSERT_TRUE(round_trips(i / 1e7));
        ASSERT_TRUE(round_trips(i * 1e10));
    }
    for (int shift = 0; shift < 1000; shift += 7) {
        for (int m = 1; m < 64; m++) ASSERT_TRUE(round_trips(std::ldexp((double)m, shift - 500)));
    }
}

TEST(FloatDragonboxRoundTrip, MillionRandomBitPatterns) {
    std::mt19937_64 random(0x5EED2024);
    int checked = 0;
    while (checked < 1000000) {
        u64 bits = random();
        if (((bits >> 52) & 0x7FF) == 0x7FF) continue;
        ASSERT_TRUE(round_trips(from_bits(bits)));
        checked++;
    }
}

}  // namespace

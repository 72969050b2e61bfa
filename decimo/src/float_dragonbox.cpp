// float_dragonbox: decimal and hexadecimal text of binary64 values.
//
// The shortest digit string that reads back as the same double is found with Junekey Jeon's
// Dragonbox algorithm: one 64x128-bit multiplication by a cached power of ten gives the scaled
// rounding interval, and a few integer checks settle the endpoints and ties (round to nearest,
// ties to even, endpoints included when the significand is even). The digits are then laid out
// in fixed, exponent or engineering notation, optionally rounded half up to a number of decimals.
// Limits: binary64 only; every write is cut to the destination, which always gets a NUL.
#include "float_dragonbox.h"

#include <string.h>

#include "../../tarnel/src/halvo_strings.h"

// DRAGONBOX_CACHE, DRAGONBOX_CACHE_K_MIN, DRAGONBOX_CACHE_K_MAX
#include "float_dragonbox_cache.inc"

// ---------------------------------------------------------------- @dragonbox

namespace {

constexpr u32 SIGNIFICAND_BITS = 52;
constexpr u64 FRACTION_MASK = (1ull << SIGNIFICAND_BITS) - 1;
constexpr i32 EXPONENT_BIAS_AND_SHIFT = 1075;  // value = significand * 2^(biased - 1075)
constexpr u32 EXPONENT_ALL_ONES = 0x7FF;

// kappa = 2: the first division removes three digits, the fallback works in steps of 100.
constexpr u32 KAPPA = 2;
constexpr u32 BIG_DIVISOR = 1000;   // 10^(kappa + 1)
constexpr u32 SMALL_DIVISOR = 100;  // 10^kappa

// Below this binary exponent the shorter-interval case can land on an exact tie (2^-77 * 2^52).
constexpr i32 SHORTER_INTERVAL_TIE_EXPONENT = -77;

// value = significand * 10^exponent
struct DecimalFloat {
    u64 significand;
    i32 exponent;
};

struct U128 {
    u64 high;
    u64 low;
};

// Integer forms of floor(e log10 2), floor(k log2 10) and floor(e log10 2 - log10(4/3)), exact
// over every exponent a double can need (checked against big-integer values when written).
inline i32 floor_log10_pow2(i32 e) { return (e * 315653) >> 20; }
inline i32 floor_log2_pow10(i32 k) { return (k * 1741647) >> 19; }
inline i32 floor_log10_pow2_minus_log10_4_over_3(i32 e) { return (e * 631305 - 261663) >> 21; }

inline const u64* cache_of(i32 k) { return DRAGONBOX_CACHE[k - DRAGONBOX_CACHE_K_MIN]; }

// Upper 128 bits of the 192-bit product u * cache.
inline U128 umul192_upper128(u64 u, const u64* cache) {
    __uint128_t high = (__uint128_t)u * cache[0];
    __uint128_t low = (__uint128_t)u * cache[1];
    high += (u64)(low >> 64);
    return U128{(u64)(high >> 64), (u64)high};
}

// Lower 128 bits of the 192-bit product u * cache.
inline U128 umul192_lower128(u64 u, const u64* cache) {
    u64 high = u * cache[0];
    __uint128_t low = (__uint128_t)u * cache[1];
    return U128{high + (u64)(low >> 64), (u64)low};
}

// Parity of the integer part of twoF * 2^(e-1) * 10^k and whether that value is an integer,
// both read off the product with the cache (beta = e + floor(log2 10^k), 1 <= beta <= 63).
struct ParityResult {
    bool parity;
    bool isInteger;
};

inline ParityResult compute_mul_parity(u64 twoF, const u64* cache, i32 beta) {
    U128 r = umul192_lower128(twoF, cache);
    ParityResult result;
    result.parity = ((r.high >> (64 - beta)) & 1) != 0;
    result.isInteger = ((r.high << beta) | (r.low >> (64 - beta))) == 0;
    return result;
}

// Strips trailing decimal zeros; most values have none, so one cheap test comes first.
inline DecimalFloat remove_trailing_zeros(DecimalFloat d) {
    if (d.significand % 10 != 0) return d;
    for (;;) {
        u64 q = d.significand / 100000000;
        if (q * 100000000 != d.significand) break;
        d.significand = q;
        d.exponent += 8;
    }
    u64 q = d.significand / 10000;
    if (q * 10000 == d.significand) {
        d.significand = q;
        d.exponent += 4;
    }
    q = d.significand / 100;
    if (q * 100 == d.significand) {
        d.significand = q;
        d.exponent += 2;
    }
    q = d.significand / 10;
    if (q * 10 == d.significand) {
        d.significand = q;
        d.exponent += 1;
    }
    return d;
}

// A power of two (fraction bits zero, not the smallest normal exponent): the gap below is half
// the gap above, so the interval is asymmetric and gets its own, simpler search.
DecimalFloat shorter_interval_case(i32 e) {
    i32 minusK = floor_log10_pow2_minus_log10_4_over_3(e);
    i32 beta = e + floor_log2_pow10(-minusK);
    const u64* cache = cache_of(-minusK);

    u64 xi = (cache[0] - (cache[0] >> (SIGNIFICAND_BITS + 2))) >> (64 - SIGNIFICAND_BITS - 1 - beta);
    u64 zi = (cache[0] + (cache[0] >> (SIGNIFICAND_BITS + 1))) >> (64 - SIGNIFICAND_BITS - 1 - beta);
    // The left endpoint is an integer only for e in [2, 3]; otherwise the scaled value lies above xi.
    if (!(e >= 2 && e <= 3)) xi++;

    DecimalFloat result;
    result.significand = zi / 10;
    if (result.significand * 10 >= xi) {
        result.exponent = minusK + 1;
        return remove_trailing_zeros(result);
    }

    // No multiple of ten fits: the value itself rounded to an integer is the answer.
    result.significand = ((cache[0] >> (64 - SIGNIFICAND_BITS - 2 - beta)) + 1) / 2;
    result.exponent = minusK;
    if (e == SHORTER_INTERVAL_TIE_EXPONENT) {
        result.significand -= result.significand % 2;
    } else if (result.significand < xi) {
        result.significand++;
    }
    return result;
}

// Shortest decimal for a finite non-zero double given by its biased exponent and fraction bits.
DecimalFloat to_shortest_decimal(u32 biasedExponent, u64 fraction) {
    u64 fc;
    i32 e;
    if (biasedExponent != 0) {
        e = (i32)biasedExponent - EXPONENT_BIAS_AND_SHIFT;
        if (fraction == 0 && biasedExponent > 1) return shorter_interval_case(e);
        fc = fraction | (1ull << SIGNIFICAND_BITS);
    } else {
        e = 1 - EXPONENT_BIAS_AND_SHIFT;
        fc = fraction;
    }
    // Round to nearest, ties to even: an even significand owns both endpoints of its interval.
    bool includeEndpoints = (fc & 1) == 0;
    u64 twoFc = fc << 1;

    i32 minusK = floor_log10_pow2(e) - (i32)KAPPA;
    const u64* cache = cache_of(-minusK);
    i32 beta = e + floor_log2_pow10(-minusK);

    // deltai = floor(10^k * 2^e), the interval's width; zi = the scaled right endpoint.
    u32 deltai = (u32)(cache[0] >> (63 - beta));
    U128 z = umul192_upper128((twoFc | 1) << beta, cache);
    u64 zi = z.high;
    bool zIsInteger = z.low == 0;

    DecimalFloat result;
    u64 s = zi / BIG_DIVISOR;
    u32 r = (u32)(zi - BIG_DIVISOR * s);

    bool tryLonger = false;
    if (r < deltai) {
        // s * 1000 is the right endpoint itself, which does not belong to the interval.
        if (r == 0 && zIsInteger && !includeEndpoints) {
            s--;
            r = BIG_DIVISOR;
            tryLonger = true;
        }
    } else if (r > deltai) {
        tryLonger = true;
    } else {
        // r == deltai: compare against the left endpoint exactly through its parity.
        ParityResult x = compute_mul_parity(twoFc - 1, cache, beta);
        if (!(x.parity || (x.isInteger && includeEndpoints))) tryLonger = true;
    }

    if (!tryLonger) {
        result.significand = s;
        result.exponent = minusK + (i32)KAPPA + 1;
        return remove_trailing_zeros(result);
    }

    // One digit more: round the value itself to the nearest multiple of 10^kappa.
    result.significand = s * 10;
    result.exponent = minusK + (i32)KAPPA;
    u32 dist = r - (deltai / 2) + (SMALL_DIVISOR / 2);
    bool approxYParity = ((dist ^ (SMALL_DIVISOR / 2)) & 1) != 0;
    bool divisible = dist % SMALL_DIVISOR == 0;
    dist /= SMALL_DIVISOR;
    result.significand += dist;
    if (divisible) {
        // The approximation sits on a rounding boundary: settle it with the exact value.
        ParityResult y = compute_mul_parity(twoFc, cache, beta);
        if (y.parity != approxYParity) {
            result.significand--;
        } else if (y.isInteger) {
            result.significand -= result.significand % 2;
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- @layout

namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Destination cursor; end leaves room for the NUL.
struct TextOut {
    u8* at;
    u8* end;
};

inline void put_byte(TextOut* out, u8 c) {
    if (out->at < out->end) *out->at++ = c;
}

inline void put_bytes(TextOut* out, const u8* bytes, u64 count) {
    u64 room = (u64)(out->end - out->at);
    if (count > room) count = room;
    memcpy(out->at, bytes, count);
    out->at += count;
}

inline void put_zeros(TextOut* out, u64 count) {
    u64 room = (u64)(out->end - out->at);
    if (count > room) count = room;
    memset(out->at, '0', count);
    out->at += count;
}

// Writes digits of `value` backwards ending just before `end`; returns how many.
inline u32 write_digits_backwards(u8* end, u64 value) {
    u8* at = end;
    while (value >= 100) {
        u64 q = value / 100;
        u32 pair = (u32)(value - q * 100);
        at -= 2;
        memcpy(at, DIGIT_PAIRS + 2 * pair, 2);
        value = q;
    }
    if (value >= 10) {
        at -= 2;
        memcpy(at, DIGIT_PAIRS + 2 * value, 2);
    } else {
        *--at = (u8)('0' + value);
    }
    return (u32)(end - at);
}

// Digits d1..dn of the value 0.d1...dn * 10^point; positions at or past count read as zero.
struct DigitString {
    u8 digits[24];
    u32 count;
    i32 point;
};

// Writes `count` digits starting at position `from`, the ones past the string as zeros.
inline void put_digit_run(TextOut* out, const DigitString* d, i64 from, i64 count) {
    if (count <= 0) return;
    if (from < (i64)d->count) {
        i64 have = (i64)d->count - from;
        if (have > count) have = count;
        put_bytes(out, d->digits + from, (u64)have);
        count -= have;
    }
    put_zeros(out, (u64)count);
}

// Keeps `keep` leading digits, rounding half up on the first dropped one. A carry out of the
// first digit leaves "1" and moves the point one place right.
void round_digits(DigitString* d, i64 keep) {
    if (keep >= (i64)d->count) return;
    bool roundUp = keep >= 0 && d->digits[keep] >= '5';
    u32 kept = keep > 0 ? (u32)keep : 0;
    d->count = kept;
    if (!roundUp) {
        if (kept == 0) {
            // Everything rounded away: a single zero digit keeps the string well formed.
            d->digits[0] = '0';
            d->count = 1;
        }
        return;
    }
    for (u32 i = kept; i-- > 0;) {
        if (d->digits[i] != '9') {
            d->digits[i]++;
            return;
        }
        d->digits[i] = '0';
    }
    d->digits[0] = '1';
    d->count = 1;
    d->point++;
}

void put_fixed(TextOut* out, DigitString* d, u32 flags, i32 precision) {
    if (precision >= 0) round_digits(d, (i64)d->point + precision);
    i64 fractionCount;
    if (precision >= 0) {
        fractionCount = precision;
    } else {
        fractionCount = (i64)d->count - d->point;
        if (fractionCount < 0) fractionCount = 0;
    }
    if (d->point <= 0) {
        put_byte(out, '0');
        if (fractionCount > 0) {
            put_byte(out, '.');
            i64 zeros = -(i64)d->point;
            if (zeros > fractionCount) zeros = fractionCount;
            put_zeros(out, (u64)zeros);
            put_digit_run(out, d, 0, fractionCount - zeros);
        }
    } else {
        put_digit_run(out, d, 0, d->point);
        if (fractionCount > 0) {
            put_byte(out, '.');
            put_digit_run(out, d, d->point, fractionCount);
        }
    }
    if (fractionCount == 0 && (flags & FloatFormat_Alternate)) {
        put_byte(out, '.');
        put_byte(out, '0');
    }
}

void put_exponent_form(TextOut* out, DigitString* d, u32 flags, i32 precision) {
    if (precision >= 0) round_digits(d, (i64)precision + 1);
    i64 shown = precision >= 0 ? (i64)precision + 1 : (i64)d->count;
    i32 exponent = d->point - 1;
    i64 lead = 1;
    if (flags & FloatFormat_Engineering) {
        i32 engineering = exponent >= 0 ? exponent / 3 * 3 : -((2 - exponent) / 3 * 3);
        lead = exponent - engineering + 1;
        exponent = engineering;
    }
    if (shown < lead) shown = lead;
    put_digit_run(out, d, 0, lead);
    if (shown > lead) {
        put_byte(out, '.');
        put_digit_run(out, d, lead, shown - lead);
    }
    put_byte(out, 'e');
    put_byte(out, exponent < 0 ? '-' : '+');
    u8 text[12];
    u32 magnitude = exponent < 0 ? (u32)(-(i64)exponent) : (u32)exponent;
    u32 length = write_digits_backwards(text + sizeof(text), magnitude);
    put_bytes(out, text + sizeof(text) - length, length);
}

void put_zero(TextOut* out, i32 precision) {
    if (precision == 0) {
        put_byte(out, '0');
    } else if (precision < 0 || precision == 1) {
        put_bytes(out, (const u8*)"0.0", 3);
    } else {
        put_bytes(out, (const u8*)"0.", 2);
        put_zeros(out, (u64)precision);
    }
}

}  // namespace

// ---------------------------------------------------------------- @api

u32 format_double(f64 value, u32 bufferSize, u8* bufferData, u32 flags, i32 precision) {
    Buffer buffer = make_buffer(bufferSize, bufferData);
    HA_ASSERT_GT_U32(buffer.size, 4);
    if (buffer.size == 0 || !buffer.data) return 0;
    TextOut out = {buffer.data, buffer.data + buffer.size - 1};

    u64 bits;
    memcpy(&bits, &value, sizeof(bits));
    u32 biasedExponent = (u32)(bits >> SIGNIFICAND_BITS) & EXPONENT_ALL_ONES;
    u64 fraction = bits & FRACTION_MASK;

    if (bits >> 63) {
        put_byte(&out, '-');
    } else if (flags & FloatFormat_Plus) {
        put_byte(&out, '+');
    }

    if (biasedExponent == EXPONENT_ALL_ONES) {
        put_bytes(&out, (const u8*)(fraction ? "nan" : "inf"), 3);
    } else if (biasedExponent == 0 && fraction == 0) {
        put_zero(&out, precision);
    } else {
        DecimalFloat decimal = to_shortest_decimal(biasedExponent, fraction);
        DigitString d;
        d.count = write_digits_backwards(d.digits + 20, decimal.significand);
        memmove(d.digits, d.digits + 20 - d.count, d.count);
        d.point = (i32)d.count + decimal.exponent;
        if (precision < 0) precision = -1;

        bool fixed = !(flags & (FloatFormat_Exponent | FloatFormat_Engineering)) && d.point >= -6 && d.point <= 17;
        if (fixed) {
            put_fixed(&out, &d, flags, precision);
        } else {
            put_exponent_form(&out, &d, flags, precision);
        }
    }
    *out.at = 0;
    return (u32)(out.at - buffer.data);
}

u32 format_double_hex(u32 bufferSize, u8* bufferData, u64 significand, i32 exponent) {
    Buffer buffer = make_buffer(bufferSize, bufferData);
    // "0x1." + 13 fraction digits + "p-" + a 10-digit exponent + NUL fits in 32 bytes.
    u32 minBufferSize = 31;
    HA_ASSERT_GT_U32(buffer.size, minBufferSize);
    if (buffer.size == 0 || !buffer.data) return 0;
    TextOut out = {buffer.data, buffer.data + buffer.size - 1};

    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    put_bytes(&out, (const u8*)"0x", 2);
    put_byte(&out, (significand >> SIGNIFICAND_BITS) & 1 ? '1' : '0');
    u64 fraction = significand & FRACTION_MASK;
    if (fraction != 0) {
        put_byte(&out, '.');
        u32 digitCount = 13 - (u32)__builtin_ctzll(fraction) / 4;
        for (u32 i = 0; i < digitCount; i++) {
            put_byte(&out, (u8)HEX_DIGITS[(fraction >> (48 - 4 * i)) & 0xF]);
        }
    }
    put_byte(&out, 'p');
    put_byte(&out, exponent < 0 ? '-' : '+');
    u32 magnitude = exponent < 0 ? (u32)(-(i64)exponent) : (u32)exponent;
    HA_ASSERT_LT_U32(magnitude, 2000);
    u8 text[12];
    u32 length = write_digits_backwards(text + sizeof(text), magnitude);
    put_bytes(&out, text + sizeof(text) - length, length);
    *out.at = 0;
    return (u32)(out.at - buffer.data);
}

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

// The one binary exponent where the shorter-interval case can land on an exact tie:
// 2^52 * 2^-77 * 10^24 = 5^24 / 2.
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
// over every exponent a double can need (verified against exact rational arithmetic).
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

// Divisibility by 10^k without a division (Granlund and Montgomery): multiplying by the inverse
// of 5^k modulo 2^64 gives n / 5^k exactly when 5^k divides n, and rotating right by k moves
// any low set bits (n not divisible by 2^k) to the top; the result is small enough exactly
// when 10^k divides n, and is then n / 10^k.
constexpr u64 inverse_mod_2_64(u64 odd) {
    u64 x = odd;  // correct to 3 bits; each Newton step doubles the correct bits
    for (int i = 0; i < 5; i++) x *= 2 - odd * x;
    return x;
}

template <u32 K>
inline void strip_power_of_ten(u64* n, i32* exponent) {
    constexpr u64 FIVE_TO_K = K == 1 ? 5ull : K == 2 ? 25ull : K == 4 ? 625ull : 390625ull;
    constexpr u64 TEN_TO_K = FIVE_TO_K << K;
    constexpr u64 INVERSE = inverse_mod_2_64(FIVE_TO_K);
    static_assert(FIVE_TO_K * INVERSE == 1, "not an inverse");
    u64 r = *n * INVERSE;
    r = (r >> K) | (r << (64 - K));
    bool divisible = r <= ~0ull / TEN_TO_K;
    *n = divisible ? r : *n;
    *exponent += divisible ? (i32)K : 0;
}

// Strips trailing decimal zeros; most values have none, so one cheap test comes first. A
// significand has at most 17 digits, so at most 16 zeros: two steps of eight, then 4, 2, 1.
inline DecimalFloat remove_trailing_zeros(DecimalFloat d) {
    if (d.significand % 10 != 0) return d;
    strip_power_of_ten<8>(&d.significand, &d.exponent);
    strip_power_of_ten<8>(&d.significand, &d.exponent);
    strip_power_of_ten<4>(&d.significand, &d.exponent);
    strip_power_of_ten<2>(&d.significand, &d.exponent);
    strip_power_of_ten<1>(&d.significand, &d.exponent);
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
    // The scaled left endpoint is an integer only for e in [2, 3]; elsewhere its floor xi lies
    // outside the interval.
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

// The first step for a significand fc * 2^e: the cached power 10^k (k = -minusK) that brings
// the rounding interval to a width deltai = floor(10^k * 2^e) of three digits, and zi, the
// scaled right endpoint (2fc + 1) * 2^(e-1) * 10^k, rounded down.
struct ScaledInterval {
    const u64* cache;
    i32 minusK;
    i32 beta;
    u32 deltai;
    u64 zi;
    bool zIsInteger;
};

inline ScaledInterval scale_interval(u64 fc, i32 e) {
    ScaledInterval r;
    r.minusK = floor_log10_pow2(e) - (i32)KAPPA;
    r.cache = cache_of(-r.minusK);
    r.beta = e + floor_log2_pow10(-r.minusK);
    r.deltai = (u32)(r.cache[0] >> (63 - r.beta));
    U128 z = umul192_upper128(((fc << 1) | 1) << r.beta, r.cache);
    r.zi = z.high;
    r.zIsInteger = z.low == 0;
    return r;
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
    ScaledInterval scaled = scale_interval(fc, e);
    i32 minusK = scaled.minusK;
    const u64* cache = scaled.cache;
    i32 beta = scaled.beta;
    u32 deltai = scaled.deltai;
    u64 zi = scaled.zi;
    bool zIsInteger = scaled.zIsInteger;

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

constexpr u64 POWERS_OF_TEN[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

// Digits d1..dn of the value 0.d1...dn * 10^point. The digits end at DIGITS_END inside the
// storage and are followed by zeros, so layouts may copy fixed-size runs past the last digit
// (and read the zeros a shorter string implies) without branching on the length.
constexpr u32 DIGITS_END = 24;
constexpr u32 ZERO_TAIL = 24;

struct DigitString {
    u8 storage[DIGITS_END + ZERO_TAIL];
    u8* digits;
    u32 count;
    i32 point;
};

inline void write_pair(u8* at, u32 pair) { memcpy(at, DIGIT_PAIRS + 2 * pair, 2); }

// Exactly eight digits of value < 10^8, leading zeros included. value / 10^6 as a fixed-point
// number with 32 fraction bits (2^48 / 10^6 rounded up, plus one after the shift) gives the
// first pair in its integer part; each multiplication of the fraction by 100 brings the next
// pair up. Four multiplications instead of the divisions by 10^4 and 100; checked against
// plain division for every value below 10^8.
inline void write_8_digits(u8* at, u32 value) {
    u64 fixed = (((u64)value * 281474978ull) >> 16) + 1;
    write_pair(at, (u32)(fixed >> 32));
    fixed = (u64)(u32)fixed * 100;
    write_pair(at + 2, (u32)(fixed >> 32));
    fixed = (u64)(u32)fixed * 100;
    write_pair(at + 4, (u32)(fixed >> 32));
    fixed = (u64)(u32)fixed * 100;
    write_pair(at + 6, (u32)(fixed >> 32));
}

// Exactly four digits of value < 10^4 (x * 5243 >> 19 is x / 100 below 43699).
inline void write_4_digits(u8* at, u32 value) {
    u32 high = (value * 5243) >> 19;
    write_pair(at, high);
    write_pair(at + 2, value - high * 100);
}

inline u32 decimal_digit_count(u64 value) {
    u32 bits = 64 - (u32)__builtin_clzll(value | 1);
    u32 guess = (bits * 1233) >> 12;  // floor(bits * log10 2), off by at most one
    return guess + (value >= POWERS_OF_TEN[guess] ? 1 : 0);
}

void make_digit_string(DigitString* d, DecimalFloat decimal) {
    u8* end = d->storage + DIGITS_END;
    memset(end, '0', ZERO_TAIL);
    // Leading zeros land before the first digit. Whether there are more than eight digits is
    // steady for both random and short values; whether there are 17 is not, so the top chunk
    // is written without asking.
    u64 value = decimal.significand;
    if (value >= 100000000) {
        // Below 10^17 (Dragonbox gives at most 17 digits): the top digit and four runs of four
        // digits, each run cut out of the whole value by its own division, so that none waits
        // on another's result; the time of a call is mostly its longest chain of dependent steps.
        u64 above12 = value / 1000000000000ull;
        u64 above8 = value / 100000000;
        u64 above4 = value / 10000;
        u64 above16 = value / 10000000000000000ull;
        write_4_digits(end - 16, (u32)(above12 - above16 * 10000));
        write_4_digits(end - 12, (u32)(above8 - above12 * 10000));
        write_4_digits(end - 8, (u32)(above4 - above8 * 10000));
        write_4_digits(end - 4, (u32)(value - above4 * 10000));
        end[-17] = (u8)('0' + above16);
    } else {
        write_8_digits(end - 8, (u32)value);
    }
    d->count = decimal_digit_count(value);
    d->digits = end - d->count;
    d->point = (i32)d->count + decimal.exponent;
}

// The 16 places of s = zi / 1000 < 10^16 (leading zeros included) before `end`, cut straight
// out of zi in four runs of four, each by its own division, so that none waits on another.
inline void write_16_digits_of_thousandths(u8* end, u64 zi, u64 s) {
    u64 above12 = zi / 1000000000000000ull;
    u64 above8 = zi / 100000000000ull;
    u64 above4 = zi / 10000000ull;
    write_4_digits(end - 16, (u32)above12);
    write_4_digits(end - 12, (u32)(above8 - above12 * 10000));
    write_4_digits(end - 8, (u32)(above4 - above8 * 10000));
    write_4_digits(end - 4, (u32)(s - above4 * 10000));
}

// The common case of the shortest digits, fused with writing them: a normal double that is not
// a power of two, away from the exact endpoint and tie checks. The answer is s = zi / 1000, or
// s followed by one more digit, so the digits of s are cut out of zi itself and need not wait
// for the search's division (the time of a call is mostly its longest chain of dependent
// steps). False, with nothing promised about *d, for the cases left to the general path.
bool shortest_digit_string(DigitString* d, u32 biasedExponent, u64 fraction) {
    if (biasedExponent == 0 || fraction == 0) return false;
    u64 fc = fraction | (1ull << SIGNIFICAND_BITS);
    ScaledInterval scaled = scale_interval(fc, (i32)biasedExponent - EXPONENT_BIAS_AND_SHIFT);
    u64 zi = scaled.zi;
    // zi < (fc + 1/2) * 10^(kappa + 1) < 2^53 * 1000, so s < 10^16 (and s >= 10^14).
    u64 s = zi / BIG_DIVISOR;
    u32 r = (u32)(zi - BIG_DIVISOR * s);
    if (r == scaled.deltai || (r == 0 && scaled.zIsInteger)) return false;
    i32 exponent = scaled.minusK + (i32)KAPPA + 1;

    if (r < scaled.deltai) {
        // s * 1000 lies in the interval. Short decimals end in many zeros: dividing them out
        // first leaves fewer digits to write.
        if (s % 10 == 0) {
            make_digit_string(d, remove_trailing_zeros(DecimalFloat{s, exponent}));
            return true;
        }
        u8* end = d->storage + DIGITS_END;
        memset(end, '0', ZERO_TAIL);
        write_16_digits_of_thousandths(end, zi, s);
        d->count = 15 + (s >= 1000000000000000ull);
        d->digits = end - d->count;
        d->point = (i32)d->count + exponent;
        return true;
    }
    // One digit more: the value itself rounded to the nearest multiple of 10^kappa, unless that
    // sits on a rounding boundary (settled by the general path).
    u32 dist = r - (scaled.deltai / 2) + (SMALL_DIVISOR / 2);
    if (dist % SMALL_DIVISOR == 0 || dist >= 10 * SMALL_DIVISOR) return false;
    u8* end = d->storage + DIGITS_END;
    memset(end, '0', ZERO_TAIL);
    write_16_digits_of_thousandths(end, zi, s);
    end[0] = (u8)('0' + dist / SMALL_DIVISOR);
    u32 total = 15 + (s >= 1000000000000000ull);
    d->count = total + 1;
    d->digits = end - total;
    d->point = (i32)total + exponent;
    return true;
}

// Keeps `keep` leading digits, rounding half up on the first dropped one; the dropped digits
// become zeros. A carry out of the first digit leaves "1" and moves the point one place right.
void round_digits(DigitString* d, i64 keep) {
    if (keep >= (i64)d->count) return;
    bool roundUp = keep >= 0 && d->digits[keep] >= '5';
    u32 kept = keep > 0 ? (u32)keep : 0;
    memset(d->digits + kept, '0', d->count - kept);
    d->count = kept;
    if (!roundUp) {
        if (kept == 0) d->count = 1;  // a single "0" keeps the string well formed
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

// The decimal text of every exponent magnitude a double can need (at most 324): the digits,
// without leading zeros, in the low bytes and their count in the top byte. Built at compile
// time; 1.3 KB, so it stays in the cache beside the table of powers.
constexpr u32 EXPONENT_TEXT_COUNT = 325;

struct ExponentTexts {
    u32 word[EXPONENT_TEXT_COUNT];
};

constexpr ExponentTexts make_exponent_texts() {
    ExponentTexts t = {};
    for (u32 m = 0; m < EXPONENT_TEXT_COUNT; m++) {
        u32 length = 1 + (m >= 10) + (m >= 100);
        u32 word = 0;
        u32 rest = m;
        for (u32 i = length; i-- > 0;) {
            word |= ('0' + rest % 10) << (8 * i);
            rest /= 10;
        }
        t.word[m] = word | length << 24;
    }
    return t;
}

constexpr ExponentTexts EXPONENT_TEXTS = make_exponent_texts();

// Writes an exponent "e+X" / "e-X" (magnitude below 1000) at `at` (four bytes are stored after
// the sign), returning the end. The sign is placed by arithmetic, not a branch: it is a coin
// toss for arbitrary values.
inline u8* write_exponent(u8* at, i32 exponent) {
    u32 negative = (u32)exponent >> 31;
    at[0] = 'e';
    at[1] = (u8)('+' + negative * ('-' - '+'));
    u32 magnitude = ((u32)exponent ^ (0u - negative)) + negative;
    if (__builtin_expect(magnitude < EXPONENT_TEXT_COUNT, 1)) {
        u32 word = EXPONENT_TEXTS.word[magnitude];
        memcpy(at + 2, &word, 4);
        return at + 2 + (word >> 24);
    }
    // Doubles need no larger magnitude; kept so that any below 1000 is written: the three
    // digits in one word, little end first, and the leading zeros shifted out.
    u32 hundreds = (magnitude * 5243) >> 19;  // magnitude / 100 below 43699
    u16 pair;
    memcpy(&pair, DIGIT_PAIRS + 2 * (magnitude - hundreds * 100), 2);
    u32 word = ('0' + hundreds) | (u32)pair << 8;
    u32 length = 1 + (magnitude >= 10) + (magnitude >= 100);
    word >>= 8 * (3 - length);
    memcpy(at + 2, &word, 4);
    return at + 2 + length;
}

// The exponent of the leading digit, moved down to a multiple of three with engineering;
// *lead receives the number of digits before the point.
inline i32 layout_exponent(const DigitString* d, u32 flags, u32* lead) {
    i32 exponent = d->point - 1;
    *lead = 1;
    if (flags & FloatFormat_Engineering) {
        i32 engineering = exponent >= 0 ? exponent / 3 * 3 : -((2 - exponent) / 3 * 3);
        *lead = (u32)(exponent - engineering) + 1;
        exponent = engineering;
    }
    return exponent;
}

// Shortest digits, laid out straight into `at`, which has at least SHORTEST_ROOM bytes.
// The fixed-size copies may write zeros past the returned end; they stay inside that room.
constexpr u32 SHORTEST_ROOM = 64;

__attribute__((always_inline)) inline u8* write_shortest(u8* at, const DigitString* d, u32 flags, bool fixed) {
    const u8* digits = d->digits;
    i32 count = (i32)d->count, point = d->point;
    if (fixed) {
        if (point <= 0) {
            // "0." and up to six zeros, then the digits.
            memcpy(at, "0.000000", 8);
            at += 2 - point;
            memcpy(at, digits, 17);
            return at + count;
        }
        if (point >= count) {
            // Integral: the digits and the zeros behind them (point <= 17).
            memcpy(at, digits, 17);
            at += point;
            if (flags & FloatFormat_Alternate) {
                memcpy(at, ".0", 2);
                at += 2;
            }
            return at;
        }
        memcpy(at, digits, 16);
        at[point] = '.';
        memcpy(at + point + 1, digits + point, 16);
        return at + count + 1;
    }
    u32 lead;
    i32 exponent = layout_exponent(d, flags, &lead);
    memcpy(at, digits, 4);  // lead <= 3; zeros stand in for missing digits
    if ((u32)count > lead) {
        at[lead] = '.';
        memcpy(at + lead + 1, digits + lead, 16);
        at += count + 1;
    } else {
        at += lead;
    }
    return write_exponent(at, exponent);
}

// ---- Bounded writing, for precisions that may produce more text than the destination holds.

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

void put_fixed(TextOut* out, DigitString* d, u32 flags, i32 precision) {
    round_digits(d, (i64)d->point + precision);
    i64 fractionCount = precision;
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
    if (fractionCount == 0 && (flags & FloatFormat_Alternate)) put_bytes(out, (const u8*)".0", 2);
}

void put_exponent_form(TextOut* out, DigitString* d, u32 flags, i32 precision) {
    round_digits(d, (i64)precision + 1);
    u32 lead;
    i32 exponent = layout_exponent(d, flags, &lead);
    i64 shown = (i64)precision + 1;
    if (shown < (i64)lead) shown = lead;
    put_digit_run(out, d, 0, lead);
    if (shown > (i64)lead) {
        put_byte(out, '.');
        put_digit_run(out, d, lead, shown - lead);
    }
    u8 text[8];  // "e", sign, three digits and the spare bytes of a four-byte copy
    put_bytes(out, text, (u64)(write_exponent(text, exponent) - text));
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

    // Without a branch on the sign bit, which is a coin toss for arbitrary values.
    u32 negative = (u32)(bits >> 63);
    if (out.at < out.end) {
        *out.at = (u8)('+' + negative * ('-' - '+'));
        out.at += negative | ((flags & FloatFormat_Plus) ? 1u : 0u);
    }

    if (biasedExponent == EXPONENT_ALL_ONES) {
        put_bytes(&out, (const u8*)(fraction ? "nan" : "inf"), 3);
    } else if (biasedExponent == 0 && fraction == 0) {
        put_zero(&out, precision);
    } else {
        DigitString d;
        if (!shortest_digit_string(&d, biasedExponent, fraction)) {
            make_digit_string(&d, to_shortest_decimal(biasedExponent, fraction));
        }
        bool fixed = !(flags & (FloatFormat_Exponent | FloatFormat_Engineering)) && d.point >= -6 && d.point <= 17;
        if (precision < 0) {
            // At most 27 bytes of text: straight into the destination when it has the room.
            if ((u64)(out.end - out.at) >= SHORTEST_ROOM) {
                out.at = write_shortest(out.at, &d, flags, fixed);
            } else {
                u8 text[SHORTEST_ROOM];
                put_bytes(&out, text, (u64)(write_shortest(text, &d, flags, fixed) - text));
            }
        } else if (fixed) {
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
    u8* end = text + sizeof(text);
    u8* at = end;
    do {
        *--at = (u8)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    put_bytes(&out, at, (u64)(end - at));
    *out.at = 0;
    return (u32)(out.at - buffer.data);
}

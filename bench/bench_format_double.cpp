// format_double at shortest precision against std::to_chars' shortest form, on random finite
// bit patterns (long 17-digit outputs, every exponent) and on short decimals like 12.345.
// Ours and the peer run in alternating batches on the same values (bench_common.h).
#include <charconv>
#include <cstring>
#include <random>
#include <vector>

#include "bench_common.h"
#include "decimo/src/float_dragonbox.h"

namespace {

constexpr size_t VALUE_COUNT = 4096;  // a power of two, so the index wraps with a mask

std::vector<double> random_bit_values() {
    std::mt19937_64 random(20240601);
    std::vector<double> values;
    while (values.size() < VALUE_COUNT) {
        uint64_t bits = random();
        if (((bits >> 52) & 0x7FF) == 0x7FF) continue;
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        values.push_back(d);
    }
    return values;
}

std::vector<double> short_decimal_values() {
    std::mt19937_64 random(20240602);
    std::uniform_int_distribution<int> thousandths(1, 999999);
    std::vector<double> values;
    while (values.size() < VALUE_COUNT) values.push_back(thousandths(random) / 1000.0);
    return values;
}

const std::vector<double> RANDOM_BITS = random_bit_values();
const std::vector<double> SHORT_DECIMALS = short_decimal_values();

// n calls on the values in turn, wrapping round.
void run_ours(const std::vector<double>& values, uint64_t n) {
    u8 buffer[256];
    for (uint64_t i = 0; i < n; ++i) {
        u32 length = format_double(values[i & (VALUE_COUNT - 1)], sizeof(buffer), buffer, 0, -1);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}

void run_to_chars(const std::vector<double>& values, uint64_t n) {
    char buffer[256];
    for (uint64_t i = 0; i < n; ++i) {
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), values[i & (VALUE_COUNT - 1)]);
        *result.ptr = 0;  // ours writes a NUL too
        benchmark::DoNotOptimize(result.ptr);
        benchmark::DoNotOptimize(buffer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_pin_to_one_core();
    BenchPairedOptions options = bench_paired_options(argc, argv);
    const std::vector<double>* sets[2] = {&RANDOM_BITS, &SHORT_DECIMALS};
    const char* labels[2] = {"std::to_chars (random bits)", "std::to_chars (12.345-like)"};
    for (int i = 0; i < 2; ++i) {
        const std::vector<double>& values = *sets[i];
        bench_paired("format_double",
                     {{"format_double", [&](uint64_t n) { run_ours(values, n); }},
                      {"std::to_chars", [&](uint64_t n) { run_to_chars(values, n); }}},
                     "ns", options, {labels[i]});
    }
    return 0;
}

// format_double at shortest precision against std::to_chars' shortest form, on random finite
// bit patterns (long 17-digit outputs, every exponent) and on short decimals like 12.345.
// Both sides are timed by the thread's CPU clock, so a busy machine does not skew the ratio.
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

void run_ours(benchmark::State& state, const std::vector<double>& values) {
    u8 buffer[256];
    size_t i = 0;
    for (auto _ : state) {
        u32 length = format_double(values[i++ & (VALUE_COUNT - 1)], sizeof(buffer), buffer, 0, -1);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}

void run_to_chars(benchmark::State& state, const std::vector<double>& values) {
    char buffer[256];
    size_t i = 0;
    for (auto _ : state) {
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), values[i++ & (VALUE_COUNT - 1)]);
        *result.ptr = 0;  // ours writes a NUL too
        benchmark::DoNotOptimize(result.ptr);
        benchmark::DoNotOptimize(buffer);
    }
}

void BM_format_double_random_bits(benchmark::State& state) { run_ours(state, RANDOM_BITS); }
void BM_to_chars_random_bits(benchmark::State& state) { run_to_chars(state, RANDOM_BITS); }
void BM_format_double_short_decimals(benchmark::State& state) { run_ours(state, SHORT_DECIMALS); }
void BM_to_chars_short_decimals(benchmark::State& state) { run_to_chars(state, SHORT_DECIMALS); }

BENCHMARK(BM_format_double_random_bits);
BENCHMARK(BM_to_chars_random_bits);
BENCHMARK(BM_format_double_short_decimals);
BENCHMARK(BM_to_chars_short_decimals);

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv,
                      {
                          {"format_double", "BM_format_double_random_bits", "BM_to_chars_random_bits",
                           "std::to_chars (random bits)"},
                          {"format_double", "BM_format_double_short_decimals", "BM_to_chars_short_decimals",
                           "std::to_chars (12.345-like)"},
                      },
                      "ns", true);
}

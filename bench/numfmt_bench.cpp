// FormatGeneral against snprintf("%.15g") over one million values of mixed
// magnitude: coordinates, areas, small fractions, huge and tiny values.
#include "NumberFormat.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Filled by whichever benchmark runs first, before its timed loop, and then shared, so both format
// the same numbers.
const std::vector<double>& values()
{
    static const std::vector<double> all = [] {
        std::mt19937_64 random(20070806);
        std::uniform_real_distribution<double> mantissa(1.0, 10.0);
        std::uniform_int_distribution<int> power(-12, 24);
        std::uniform_int_distribution<int> kind(0, 3);
        std::vector<double> v;
        v.reserve(1'000'000);
        // Each pass adds exactly one value, with the four kinds equally likely.
        while (v.size() < 1'000'000) {
            const double m = mantissa(random);
            switch (kind(random)) {
            case 0: // full-precision value of any magnitude
                v.push_back(m * std::pow(10.0, power(random)));
                break;
            case 1: // map coordinate in centimetres
                // Gives 1,000,000 to 10,000,000 with two decimals: 6.543210507 becomes 654321051
                // and then 6543210.51.
                v.push_back(std::round(m * 1e8) / 100.0);
                break;
            case 2: // area with a few decimals
                // Gives 100 to 10,000 with three decimals: 1.2345678 becomes 123457 and then
                // 123.457.
                v.push_back(std::round(m * 1e5) / 1000.0);
                break;
            default: // negative value
                v.push_back(-m * std::pow(10.0, power(random)));
                break;
            }
        }
        return v;
    }();
    return all;
}

void FormatGeneral(benchmark::State& state)
{
    const auto& v = values();
    for (auto _ : state) {
        for (double x : v)
            benchmark::DoNotOptimize(korvel::FormatGeneral(x, '.'));
    }
    // One iteration formats the whole set, so the count is multiplied by its size to report a rate
    // per value.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(FormatGeneral)->Unit(benchmark::kMillisecond);

void Snprintf15g(benchmark::State& state)
{
    const auto& v = values();
    // More than enough: a long result such as -1.23456789012345e-12 takes 21 characters.
    char buf[64];
    for (auto _ : state) {
        for (double x : v) {
            benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%.15g", x));
            // Makes the compiler treat the text in buf as read; the line above keeps only the
            // returned length alive.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(Snprintf15g)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

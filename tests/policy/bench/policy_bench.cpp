// Cost of the checks that sit on the browser's hot paths: every request of the page goes
// through request_allowed, and every load through normalize.
#include <string>

#include <benchmark/benchmark.h>

#include "desktop_overlay/policy/feed_policy.h"

namespace pelmora::test {

namespace {

const std::string ORIGIN = "https://feed.pelmora.example";

void request_allowed_static_asset(benchmark::State& state) {
    const pelmora::FeedPolicy policy(ORIGIN);
    const std::string url = ORIGIN + "/static/js/overlay.3f9a1c2e.js?v=2026.12.15";
    for (auto _ : state) {
        benchmark::DoNotOptimize(policy.request_allowed(url, "GET"));
    }
}
BENCHMARK(request_allowed_static_asset);

void normalize_typical_link(benchmark::State& state) {
    const pelmora::FeedPolicy policy(ORIGIN);
    const std::string link = ORIGIN +
                             "/sim-overlay?units=metric&theme=dark&widgets=fuel%2Ccoach%2Cinputs"
                             "&opacity=85#key=abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";
    for (auto _ : state) {
        benchmark::DoNotOptimize(policy.normalize(link));
    }
}
BENCHMARK(normalize_typical_link);

}  // namespace

}  // namespace pelmora::test

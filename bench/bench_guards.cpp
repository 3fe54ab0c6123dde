// The echo check against the program's prompts, and the similarity ratio beside CPython's
// difflib on the same pair of texts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"

namespace ai = kalvoora::ai;
namespace base = kalvoora::base;

namespace {

const std::filesystem::path DATA = std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "data";

// A test-only copy of the instructions the program sends, in the pipeline's order.
std::vector<std::string> sent_prompts() {
    const auto doc = kalvoora::config::Json::parse(base::read_file(DATA / "sent_prompts.json"));
    return doc.at("prompts").get<std::vector<std::string>>();
}

std::u32string first_code_points(const std::string& text, size_t n) {
    std::u32string cps = ai::_code_points(text);
    while (cps.size() < n) cps += cps;
    return cps.substr(0, n);
}

// Benchmarks are native only, where wchar_t holds a whole code point.
std::string utf8(const std::u32string& cps) { return base::narrow(std::wstring(cps.begin(), cps.end())); }

// Ordinary dictation (no echo), so every piece is compared: the slowest path.
std::string dictation_1000() {
    const std::string sentence =
        "Hôm nay tôi đi họp với khách hàng ở quận một, họ muốn đổi lịch giao hàng sang thứ sáu "
        "và hỏi thêm về giá của gói dịch vụ mới trên Facebook. ";
    return utf8(first_code_points(sentence, 1000));
}

void BM_PromptEcho1000(benchmark::State& state) {
    const auto prompts = sent_prompts();
    const std::string output = dictation_1000();
    bool echo = true;
    for (auto _ : state) {
        echo = ai::is_prompt_echo(output, prompts);
        benchmark::DoNotOptimize(echo);
    }
    state.counters["pieces"] = static_cast<double>(ai::_prompt_pieces(prompts).size());
    if (echo) state.SkipWithError("the dictation was taken for an echo");
}
BENCHMARK(BM_PromptEcho1000)->Unit(benchmark::kMicrosecond);

// Two 1,000-character texts with much in common: the normalised prompts, and the same text
// started 300 characters later.
std::pair<std::u32string, std::u32string> ratio_pair() {
    std::string joined;
    for (const auto& p : sent_prompts()) joined += p + "\n";
    const std::u32string norm = ai::_code_points(ai::_normalize(joined));
    return {first_code_points(utf8(norm), 1000), first_code_points(utf8(norm.substr(300)), 1000)};
}

// Seconds per call of difflib.SequenceMatcher(None, a, b).ratio() in CPython; 0 when python3
// cannot be run.
double cpython_seconds(const std::u32string& a, const std::u32string& b, double* ratio) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto input = dir / ("vozari-bench-ratio-" + std::to_string(::getpid()) + ".json");
    base::write_file(input, kalvoora::config::Json{{"a", utf8(a)}, {"b", utf8(b)}}.dump());
    const std::string command =
        "python3 -c \"import json,sys,timeit,difflib;d=json.load(open(sys.argv[1],encoding='utf-8'));"
        "f=lambda:difflib.SequenceMatcher(None,d['a'],d['b']).ratio();"
        "t=timeit.Timer(f);n,_=t.autorange();print(min(t.repeat(5,n))/n,f())\" " +
        input.string();
    double seconds = 0;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf %lf", &seconds, ratio) != 2) seconds = 0;
        ::pclose(pipe);
    }
    std::filesystem::remove(input);
    return seconds;
}

void BM_SimilarityRatio1000(benchmark::State& state) {
    const auto [a, b] = ratio_pair();
    double ours = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ours = ai::similarity_ratio(a, b);
        benchmark::DoNotOptimize(ours);
    }
    const double ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                                static_cast<double>(state.iterations());
    double theirs = -1;
    const double cpython = cpython_seconds(a, b, &theirs);
    state.counters["ratio"] = ours;
    if (cpython > 0) {
        state.counters["cpython_us"] = cpython * 1e6;
        state.counters["cpython_over_ours"] = cpython / ours_seconds;
        if (theirs != ours) state.SkipWithError("CPython's ratio differs from ours");
    }
}
BENCHMARK(BM_SimilarityRatio1000)->Unit(benchmark::kMicrosecond);

}  // namespace

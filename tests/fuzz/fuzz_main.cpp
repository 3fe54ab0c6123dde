// The libFuzzer entry of one target; VOZARI_FUZZ_TARGET names it (one binary per target).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fuzz/targets.h"

namespace {

kalvoora::fuzz::Target find_target() {
    for (const auto& t : kalvoora::fuzz::targets()) {
        if (std::strcmp(t.name, VOZARI_FUZZ_TARGET) == 0) return t.run;
    }
    std::fprintf(stderr, "no fuzz target %s\n", VOZARI_FUZZ_TARGET);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kalvoora::fuzz::Target run = find_target();
    try {
        run(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kalvoora::fuzz::Violation& v) {
        std::fprintf(stderr, "property broken: %s\n", v.what());
        std::abort();
    }
    return 0;
}

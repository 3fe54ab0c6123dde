// The fuzz targets: each takes arbitrary bytes, runs one unit on them and checks the unit's
// properties. A broken property throws Violation; the libFuzzer entry turns it into a crash,
// the corpus replay in the native suite into a test failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalvoora::fuzz {

class Violation : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

using Target = void (*)(std::string_view bytes);

struct NamedTarget {
    const char* name;  // also the folder of its seed corpus under tests/fuzz/corpus/
    Target run;
};

// Every target, in a fixed order.
const std::vector<NamedTarget>& targets();

}  // namespace kalvoora::fuzz

// The measuring verbs of winhelper that scripts/figures.sh uses (see figures.cpp).
#pragma once

namespace winhelper_figures {

// Runs the verb when it is one of ours; returns -1 when it is not.
int run(int argc, wchar_t** argv);

// One line per verb for the usage text.
extern const char* const USAGE;

}  // namespace winhelper_figures

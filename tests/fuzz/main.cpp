// libFuzzer's entry points. FUZZ_TARGET names the target.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "interpreter.h"
#include "targets.h"

static const FuzzTarget* target;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* name = std::getenv("FUZZ_TARGET");
    target = std::ranges::find(FUZZ_TARGETS, name ? name : "", &FuzzTarget::name);
    if (target == FUZZ_TARGETS.end()) {
        std::fputs("FUZZ_TARGET names no target\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    [[maybe_unused]] static auto* interpreter = new Interpreter;  // libFuzzer may exit in the middle of an input
    prepare_for_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string broken_law = target->run({reinterpret_cast<const char*>(data), size});
    if (broken_law.empty()) return 0;
    std::fprintf(stderr, "%s\n", broken_law.c_str());
    std::abort();
}

// libFuzzer's entry points. FUZZ_TARGET names the target.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "interpreter.h"
#include "targets.h"

static const FuzzTarget* target;
static Interpreter* interpreter;
static bool is_running_an_input;

// libFuzzer ends by calling exit between inputs, where the interpreter can be torn down, so that what the inputs leaked
// shows. Where it leaves in the middle of one, the interpreter is left as it is.
static void tear_down() {
    if (!is_running_an_input) delete interpreter;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* name = std::getenv("FUZZ_TARGET");
    target = std::ranges::find(FUZZ_TARGETS, name ? name : "", &FuzzTarget::name);
    if (target == FUZZ_TARGETS.end()) {
        std::fputs("FUZZ_TARGET names no target\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    interpreter = new Interpreter;
    prepare_for_fuzzing();
    std::atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    is_running_an_input = true;
    std::string broken_law = target->run({reinterpret_cast<const char*>(data), size});
    is_running_an_input = false;
    if (broken_law.empty()) return 0;
    std::fprintf(stderr, "%s\n", broken_law.c_str());
    std::abort();
}

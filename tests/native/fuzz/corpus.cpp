// Replays the fuzzers' seeds, and the inputs that once found a fault.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/targets.h"
#include "interpreter.h"

namespace {

class FuzzCorpus : public InterpreterTest {
    void SetUp() override { prepare_for_fuzzing(); }
};

TEST_F(FuzzCorpus, NoInputBreaksALaw) {
    for (const FuzzTarget& target : FUZZ_TARGETS) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(CORPUS_DIR) / target.name)) {
            std::ifstream file(entry.path(), std::ios::binary);
            EXPECT_EQ(target.run(std::string(std::istreambuf_iterator<char>(file), {})), "") << entry;
        }
    }
}

TEST_F(FuzzCorpus, SourceIsCompiledButCannotReachOutside) {
    const FuzzTarget& source = FUZZ_TARGETS.front();
    source.run("BEGIN { $::compiled = 'yes' } $::compiled = 'and run'");
    EXPECT_EQ(evaluate("$::compiled"), "yes");
    for (const char* escape : {"open F, '>x'", "unlink 'x'", "`x`", "fork", "kill 0", "socket S, 1, 1, 1", "do 'x'"}) {
        source.run(std::string("BEGIN { eval q{return; ") + escape + "}; $::error = $@ }");
        EXPECT_NE(evaluate("$::error").find("trapped by operation mask"), std::string::npos) << escape;
    }
}

}  // namespace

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

// The template reader skips white space, comments and commas between a slash and the group that it counts: each of
// those ways of writing a group that the data repeats is one that the pack driver must see.
TEST_F(FuzzCorpus, PackDriverKnowsEveryGroupThatTheDataRepeats) {
    for (const char* between : {"", " ", ",", " , ", "#note\n", ",#note\n ,"}) {
        std::string group = std::string("q{C/") + between + "(a)}";
        EXPECT_EQ(evaluate(("scalar(() = unpack " + group + ", qq{\\3xyz})").c_str()), "3") << between;
        EXPECT_EQ(evaluate(("Fuzz::repeats_groups_by_data(" + group + ") ? 1 : 0").c_str()), "1") << between;
    }
    EXPECT_EQ(evaluate("Fuzz::repeats_groups_by_data(q{C/a (a)}) ? 1 : 0"), "0");
}

}  // namespace

#include "interpreter.h"

TEST(Lifecycle, AnotherInterpreterStartsAfreshAfterAFullTeardown) {
    for (int life = 0; life < 3; life++) {
        Interpreter interpreter({"-e", "$count++; sub twice { 2 * shift }"});
        ASSERT_EQ(interpreter.status(), 0);
        EXPECT_EQ(evaluate("twice($count)"), "2");
    }
}

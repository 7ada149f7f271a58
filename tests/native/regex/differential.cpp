// The optimiser only changes speed. Random patterns are matched through the whole engine, and again in a spelling that
// gets no trie, no cheap loop and no cache, by the bare matcher at every position. The answers must agree.
// PATTERN_SEED and PATTERN_COUNT choose a different or longer run.
#include <random>

#include "interpreter.h"
#include "regex/program.h"

namespace {

// Matches the empty string, and the optimiser cannot see through it.
const std::string OPAQUE = "(?(DEFINE))";

// Two patterns built in step that must mean the same. Plain text goes into both; what belongs to
// one side is passed as a pair with the other half empty, as in {"", OPAQUE}.
struct Spellings {
    std::string plain;
    std::string opaque;

    Spellings& operator<<(const std::string& text) { return *this << Spellings{text, text}; }
    Spellings& operator<<(const Spellings& more) {
        plain += more.plain;
        opaque += more.opaque;
        return *this;
    }
};

// Draws its choices from one random sequence, so a seed fixes the whole run, and one more draw
// anywhere changes what follows. The depth falls with each nested group, and at zero atoms and
// assertions come from fixed lists, which ends the recursion.
class Generator {
public:
    explicit Generator(U32 seed) : random_(seed) {}

    // The limit must not be zero. below(n) is zero once in n draws, and the odds below are written
    // that way.
    U32 below(U32 limit) { return random_() % limit; }
    std::string pick(std::initializer_list<const char*> choices) { return choices.begin()[below(choices.size())]; }

    std::string text(U32 length) {
        std::string result;
        while (length--) {
            // Four draws in five give plain letters, so that patterns meet their subjects often.
            // The others are chosen for line ends and for folding, such as "ß" with "ss", or "k"
            // with the Kelvin sign. The length counts draws, not characters or bytes.
            result += below(5) ? pick({"a", "a", "b", "b", "c"})
                               : pick({"A", "\n", "\n", " ", "1", "s", "ss", "k", "é", "É", "ß", "\u0100", "\u212a"});
        }
        return result;
    }

    Spellings pattern() {
        return Spellings{} << pick({"", "", "", "(?i)", "(?iu)", "(?iaa)", "(?m)", "(?s)", "(?a)"})
                           << alternatives(2, 1);
    }

private:
    Spellings alternatives(int depth, U32 fewest) {
        Spellings all;
        // Two times in three this gives just the fewest branches, otherwise one to three more.
        for (U32 left = fewest + (below(3) ? 0 : 1 + below(3)); left > 0; left--) {
            // At the head of each branch it hides the literal the branch starts with, so the
            // branches cannot be merged into a trie.
            all.opaque += OPAQUE;
            // One branch in twelve is empty, since an alternative that matches nothing is a case
            // of its own.
            for (U32 pieces = below(12) ? 1 + below(3) : 0; pieces > 0; pieces--) all << piece(depth);
            if (left > 1) all << "|";
        }
        return all;
    }

    // Neighbouring literals stay together in both spellings, since one character may fold to both.
    Spellings piece(int depth) {
        if (below(4) == 0) return Spellings{} << text(1 + below(3));
        if (below(6) == 0) return Spellings{"", OPAQUE} << assertion(depth);
        if (below(2)) return Spellings{"", OPAQUE} << atom(depth, 2);
        std::string quantifier = pick({"*", "+", "?", "{2}", "{1,2}", "{2,}", "{0,3}"}) + pick({"", "", "", "?", "+"});
        // The group is there in both spellings, so the quantifier covers the same piece. OPAQUE on
        // both sides of the atom keeps the loop body from being a single simple item.
        return Spellings{"", OPAQUE} << "(?:" << atom(depth, 1) << Spellings{"", OPAQUE} << ")" << quantifier;
    }

    Spellings assertion(int depth) {
        if (depth > 0 && below(3) == 0) return Spellings{} << pick({"(?=", "(?!"}) << alternatives(depth - 1, 1) << ")";
        return Spellings{} << pick({"^", "$", "$", "\\A", "\\z", "\\Z", "\\b", "\\B", "(?<=a)", "(?<!b.)", "\\K"});
    }

    Spellings atom(int depth, U32 fewest_branches) {
        if (depth == 0 || below(2)) {
            return Spellings{} << pick({"a", "b", "(?:ab|ba)", ".", ".", "\\w", "\\W", "\\s", "\\d", "\\R", "[ab]",
                                        "[^a]", "[é\\n]", "(?:[^a]|ab)", "(?:[ab]|\\sc)"});
        }
        if (below(2))
            return Spellings{} << pick({"(?:", "(?:", "(?>"}) << alternatives(depth - 1, fewest_branches) << ")";
        return Spellings{} << "(" << alternatives(depth - 1, 1) << ")";
    }

    std::mt19937 random_;
};

SV* encoded(const std::string& text, bool as_bytes) {
    SV* value = mortal_string(text, true);
    // With true the conversion may fail quietly: text holding U+0100 does not fit into bytes and
    // stays UTF-8. as_bytes is therefore a wish, and the failure message below prints the real
    // state.
    if (as_bytes) Vesk_sv_utf8_downgrade(value, true);
    return value;
}

// Wipes what the compiler learned about where a match can begin: the least length, the anchors,
// the start class and the required substrings. The matcher then has to try every position.
void forget_where_matches_start(REGEXP* rx) {
    REGEXP_body& pattern = rx->fields();
    pattern.MINLEN = 0;
    pattern.EXTFLAGS &= ~(RegexFlag::ANCH | RegexFlag::CHECK_ALL);
    pattern.INTFLAGS &= ~(ProgramFlag::SKIP_RUN | ProgramFlag::IMPLICIT_ANCHOR);
    pattern.PPRIVATE->start_class = nullptr;
    for (re_substr* substring : {&pattern.SUBSTRS->anchored, &pattern.SUBSTRS->floating}) {
        // The substrings are handed over for release before the structure is cleared, since their
        // last pointers vanish with it.
        mortal(substring->substr);
        mortal(substring->utf8_substr);
    }
    *pattern.SUBSTRS = {};
}

std::string answer(REGEXP* rx, SV* subject, I32 start, I32 min_advance) {
    // The search begins at start, but the beginning of the subject is passed too, so that "\b" and
    // lookbehind see the character before it.
    if (!Vesk_pregexec(rx, subject->pv() + start, subject->pv_end(), subject->pv(), min_advance, subject, true))
        return "none";
    return std::to_string(rx->group(0).start) + "-" + std::to_string(rx->group(0).end);
}

U32 setting(const char* name, U32 otherwise) { return getenv(name) ? atoi(getenv(name)) : otherwise; }

// Returns how many subjects matched.
U32 compare_on_random_subjects(Generator& generator, const Spellings& pattern) {
    bool as_bytes = generator.below(2);
    U32 flags = generator.below(4) ? 0 : PatternFlag::MULTILINE;
    REGEXP* whole = mortal(Vesk_re_compile(encoded(pattern.plain, as_bytes), flags));
    REGEXP* bare = mortal(Vesk_re_compile(encoded(pattern.opaque, as_bytes), flags));
    forget_where_matches_start(bare);

    U32 matched = 0;
    for (int turn = 0; turn < 16; turn++) {
        std::string text = generator.text(generator.below(9));
        SV* subject = encoded(text, turn % 2);
        // Every third turn starts at offset 1, counted in bytes. The first character must be
        // ASCII, or the offset could fall inside a UTF-8 sequence.
        I32 start = turn % 3 == 0 && subject->cur() > 0 && is_ascii(text[0]);
        I32 min_advance = turn % 5 == 0;
        std::string wanted = answer(bare, subject, start, min_advance);
        std::string got = answer(whole, subject, start, min_advance);
        matched += wanted != "none";
        EXPECT_EQ(got, wanted) << "/" << pattern.plain << "/ flags " << flags << " utf8 " << whole->is_utf8() << " on '"
                               << text << "' utf8 " << subject->is_utf8() << " from " << start << "+" << min_advance;
        // One difference is enough for a report; the other subjects would mostly repeat it.
        if (got != wanted) break;
    }
    return matched;
}

using Optimiser = InterpreterTest;

TEST_F(Optimiser, AgreesWithTheBareMatcher) {
    Generator generator(setting("PATTERN_SEED", 1));
    U32 count = setting("PATTERN_COUNT", 1000);
    U32 matched = 0;
    for (U32 done = 0; done < count; done++) {
        // A scope per pattern frees its two programs and its subjects, so that a long run does not
        // pile them up.
        enter_scope_with_temporaries();
        Spellings pattern = generator.pattern();
        matched += compare_on_random_subjects(generator, pattern);
        Vesk_free_tmps();
        leave_scope();
    }
    // Each pattern gets 16 subjects, so 1000 patterns make 16000 trials, and between 4000 and
    // 14000 must match. Outside that range the patterns would hardly match or hardly fail, and
    // agreement would say little.
    EXPECT_GT(matched, 4 * count);
    EXPECT_LT(matched, 14 * count);
}

}  // namespace

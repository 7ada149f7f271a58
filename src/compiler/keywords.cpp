// Recognising the built-in words, and the features that some of them depend on.
#include <array>

#include "vesk/vesk.h"

namespace {

// Turns a word into its keyword number, signed by strength, or KEY_NONE. A compile-time index
// narrows the search to table entries of the same length and first letter, and a match that
// depends on a feature then goes through feature_enabled. That reads the bundle number in the
// hints of VK_curcop, and looks in the hints hash only for a custom set, so both lookups need
// VK_curcop to be set.
enum Strength : bool { WEAK, STRONG };

struct Keyword {
    std::string_view word;
    Strength strength;
    Feature feature;
};

constexpr Keyword KEYWORDS[] = {
    {},
#define KEYWORD(name, word, strength, feature) {word, strength, Feature::feature},
#include "vesk/compiler/keywords.def"
#undef KEYWORD
};

// A longer word added to the table would index past `first`, and the constexpr INDEX would no
// longer compile.
constexpr STRLEN LONGEST_KEYWORD = 16;

// The keywords of one length and one first letter form a chain of numbers, which ends with KEY_NONE.
struct KeywordIndex {
    U16 first[LONGEST_KEYWORD + 1][128] = {};
    U16 next[std::size(KEYWORDS)] = {};

    constexpr KeywordIndex() {
        // Counting down while pushing at the head leaves each chain in ascending order. Entry 0
        // has no first letter, so the loop stops before it.
        for (U16 number = KEYWORD_COUNT; number != KEY_NONE; number--) {
            std::string_view word = KEYWORDS[number].word;
            U16& head = first[word.size()][static_cast<U8>(word[0])];
            next[number] = head;
            head = number;
        }
    }
};
constexpr KeywordIndex INDEX;

enum Bundle : U32 { BUNDLE_DEFAULT, BUNDLE_5_10, BUNDLE_5_12, BUNDLE_5_16, BUNDLE_CUSTOM = 7 };

struct FeatureRule {
    std::string_view name;  // in a custom set
    Bundle first;
    Bundle last;
};

// In the order of Feature.
constexpr FeatureRule FEATURES[] = {
    {"", BUNDLE_DEFAULT, BUNDLE_CUSTOM},     {"say", BUNDLE_5_10, BUNDLE_5_16},
    {"state", BUNDLE_5_10, BUNDLE_5_16},     {"switch", BUNDLE_5_10, BUNDLE_5_16},
    {"unicode", BUNDLE_5_12, BUNDLE_5_16},   {"unieval", BUNDLE_5_16, BUNDLE_5_16},
    {"evalbytes", BUNDLE_5_16, BUNDLE_5_16}, {"__SUB__", BUNDLE_5_16, BUNDLE_5_16},
    {"fc", BUNDLE_5_16, BUNDLE_5_16},        {"arybase", BUNDLE_DEFAULT, BUNDLE_5_12},
};
static_assert(std::size(FEATURES) == static_cast<size_t>(Feature::array_base) + 1);

}  // namespace

bool Vesk_feature_is_enabled(const char* name, STRLEN length) {
    constexpr std::string_view PREFIX = "feature_";
    constexpr STRLEN LONGEST_NAME = 9;
    // Nine is the length of "evalbytes". Refusing longer names here keeps the memcpy inside the 17
    // bytes of key.
    if (length > LONGEST_NAME) return false;

    char key[PREFIX.size() + LONGEST_NAME];
    memcpy(key + PREFIX.copy(key, PREFIX.size()), name, length);
    return Vesk_refcounted_he_fetch_pvn(VK_curcop->hints_hash, key, PREFIX.size() + length, 0, RHE_EXISTS);
}

bool feature_enabled(Feature feature) {
    const FeatureRule& rule = FEATURES[static_cast<size_t>(feature)];
    U32 bundle = (VK_curcop->hints & Hint::FEATURE_BUNDLE) >> Hint::FEATURE_BUNDLE_SHIFT;
    // With BUNDLE_5_12, "unicode" (2 to 3) is on and "unieval" (3 to 3) is off. Feature::none
    // spans 0 to 7, so it passes with every bundle.
    if (bundle >= rule.first && bundle <= rule.last) return true;
    return bundle == BUNDLE_CUSTOM && VK_curcop->has_hint(Hint::LOCALIZE_HINTS_HASH) &&
           Vesk_feature_is_enabled(rule.name.data(), rule.name.size());
}

I32 Vesk_keyword(const char* name, I32 length, bool all_keywords) {
    std::string_view word{name, static_cast<STRLEN>(length)};
    // The ASCII test keeps the first letter within the 128 columns of the index.
    if (word.empty() || word.size() > LONGEST_KEYWORD || !is_ascii(word[0])) return KEY_NONE;

    for (I32 number = INDEX.first[length][static_cast<U8>(word[0])]; number; number = INDEX.next[number]) {
        const Keyword& keyword = KEYWORDS[number];
        if (keyword.word.back() != word.back() || keyword.word != word) continue;
        if (keyword.feature != Feature::none && !all_keywords && !feature_enabled(keyword.feature)) return KEY_NONE;
        // A weak keyword comes back negative, so callers must look at the sign as well as at zero.
        return keyword.strength == STRONG ? number : -number;
    }
    if (word == "elseif") Vesk_ck_warner_d(WARN_SYNTAX, "elseif should be elsif");
    return KEY_NONE;
}

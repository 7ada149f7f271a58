// Numbers in text, the UTF-8 codec, and swashes.
#include <bit>
#include <string>
#include <vector>

#include "interpreter.h"

using Text = InterpreterTest;

static const U8* bytes(const char* text) { return as_bytes(text); }

TEST_F(Text, NumbersAreClassified) {
    // A kind of 0 means that the text is not a number. Blanks are allowed around one, but not a
    // vertical tab. "0 but true" is accepted only in exactly that form, so one trailing space
    // spoils it. 4294967295 is the largest UV; one more is still a number but carries
    // NUM_ABOVE_UV_MAX.
    const std::pair<const char*, U32> kinds[] = {{" -12 ", NUM_IN_UV | NUM_NEGATIVE},
                                                 {"4294967295", NUM_IN_UV},
                                                 {"4294967296", NUM_ABOVE_UV_MAX},
                                                 {".5", NUM_IN_UV | NUM_NOT_INT},
                                                 {"1e5", NUM_NOT_INT},
                                                 {"InFiniTy", NUM_INFINITY | NUM_NOT_INT},
                                                 {"0 but true", NUM_IN_UV},
                                                 {"0 but true ", 0},
                                                 {".", 0},
                                                 {"1e", 0},
                                                 {"0x10", 0},
                                                 {"1\v", 0},
                                                 {"", 0}};
    for (auto [text, kind] : kinds) EXPECT_EQ(Vesk_grok_number(text, strlen(text), nullptr), kind) << text;
}

// Whatever way a decimal is read, it gives the same double as the general reader, and caches the forms its kind
// allows: the lengths around the short forms, signs, leading zeros, and digits at random.
TEST_F(Text, DecimalsReadAsTheGeneralReaderReadsThem) {
    std::vector<std::string> texts;
    // Nine whole parts, ten fractions and three signs make 270 texts, with whole parts and
    // fractions on both sides of eight digits.
    for (const char* whole :
         {"0", "7", "29", "0012", "99999999", "123456789", "999999999", "4294967295", "12345678901"}) {
        for (const char* fraction :
             {"", ".", ".0", ".5", ".05", ".75", ".12345678", ".99999999", ".00000001", ".123456789"}) {
            for (const char* sign : {"", "-", "+"}) texts.push_back(std::string(sign) + whole + fraction);
        }
    }
    // The seed is fixed, so every run tries the same texts and a failure can be repeated.
    U32 seed = 12345;
    // Dividing by 65536 drops the low bits of this generator, which repeat after short periods.
    auto next_digit = [&seed] { return static_cast<char>('0' + (seed = seed * 1103515245 + 12345) / 65536 % 10); };
    for (int count = 0; count < 2000; count++) {
        std::string text(1 + count % 9, '0');
        for (char& digit : text) digit = next_digit();
        text += '.';
        // The places change only once in nine texts, so every pairing of 1 to 9 whole digits with
        // 1 to 8 places comes up: count 0 gives 1 and 1, count 8 gives 9 and 1, count 9 gives 1
        // and 2. The 72 pairs recur every 72 texts.
        for (int places = 1 + count / 9 % 8; places; places--) text += next_digit();
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        SV* sv = mortal_string(text.c_str());
        U32 kind = Vesk_grok_number(text.data(), text.size(), nullptr);
        NV number = Vesk_sv_2nv_flags(sv, CONV_NONE);
        // Comparing bits is stricter than comparing doubles: it tells -0.0 from 0.0, which compare
        // equal, and lets no rounding difference through.
        EXPECT_EQ(std::bit_cast<U64>(number), std::bit_cast<U64>(Vesk_my_atof(text.c_str()))) << text;
        EXPECT_EQ(sv->FLAGS & SvFlag::CONTENT, SvFlag::STRING | (kind ? SvFlag::NUMBER : SvFlag::pNOK)) << text;
    }
}

// An integer read from text caches the integer as the value only when it is the whole number.
TEST_F(Text, AnIntegerReadFromTextIsTheValueOnlyWhenWhole) {
    using namespace SvFlag;
    // 29.75 is cut to 29, which is not the value, so its integer flag stays private; 12.0 loses
    // nothing and gets both public forms. "-0" has no point and needs no float at all. "1.5x" is
    // not wholly a number, so both of its cached forms are private.
    const std::tuple<const char*, IV, U32> cases[] = {
        {"29.75", 29, STRING | NUMBER | pIOK},      {"-29.75", -29, STRING | NUMBER | pIOK},
        {"12.0", 12, STRING | NUMBER | INTEGER},    {"-0", 0, STRING | INTEGER},
        {"-0.0", 0, STRING | NUMBER | INTEGER},     {"007", 7, STRING | INTEGER},
        {"999999999", 999999999, STRING | INTEGER}, {"123456789.12345678", 123456789, STRING | NUMBER | pIOK},
        {"1.", 1, STRING | NUMBER | INTEGER},       {"1.5x", 1, STRING | pNOK | pIOK},
    };
    for (auto [text, integer, flags] : cases) {
        SV* sv = mortal_string(text);
        EXPECT_EQ(Vesk_sv_2iv_flags(sv, CONV_NONE), integer) << text;
        EXPECT_EQ(sv->FLAGS & SvFlag::CONTENT, flags) << text;
    }
}

// Fixed-point digits, which Vesk writes itself where it can, are the C library's, to every place: at random below
// 2^32 and below 1, at exact halves, which go to the even side, and where rounding carries into the whole part.
TEST_F(Text, FixedPointDigitsAreTheLibrarys) {
    // At no places 0.5 gives "0" and both 1.5 and 2.5 give "2". 0.999 to two places carries to
    // 1.00, and 4294967295.999 to two places carries to 4294967296.00, which no longer fits in 32
    // bits.
    std::vector<double> numbers = {0,          0.5,   1.5,    2.5,          0.125,        0.375,
                                   2.675,      1.005, 0.999,  9.9999999995, 4294967295.5, 4294967295.999,
                                   4294967296, 1e-5,  2e-300, 29.75,        123456.789};
    U32 seed = 4321;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
    for (int count = 0; count < 3000; count++) {
        // The 24 bits kept over 2^24 give a fraction below 1 that a double holds exactly.
        double fraction = static_cast<double>(next() >> 8) / (1 << 24);
        // Every third number is a fraction divided by up to 2^19, to reach small values. The
        // others get a whole part, below 100000 for an odd count and below 4294967295 for an even
        // one.
        numbers.push_back(count % 3 ? next() % (count % 2 ? 100000u : 4294967295u) + fraction
                                    : fraction / (1 << count % 20));
    }
    SV* sv = mortal_string("");
    for (double number : numbers) {
        if (number == 0) continue;  // "%.0f" writes -0.0 as "0"
        for (int places = 0; places <= 10; places++) {
            char wanted[400];
            snprintf(wanted, sizeof wanted, "%.*f|%.*f", places, number, places, -number);
            Vesk_sv_setpvf(sv, "%.*f|%.*f", places, number, places, -number);
            EXPECT_STREQ(sv->pv(), wanted) << places;
        }
    }
}

TEST_F(Text, EveryWidthOfCharacterComesBack) {
    STRLEN size = 1;
    // Each entry is the last code of its length, and the next code needs one byte more. 0x7F takes
    // 1 byte and 0x80 takes 2, up to 0x7FFFFFFF with 6 and 0x80000000 with 7. The size is raised
    // only at last + 1 and so carries over to the next entry.
    for (UV last : {0x7Fu, 0x7FFu, 0xFFFFu, 0x1FFFFFu, 0x3FFFFFFu, 0x7FFFFFFFu}) {
        for (UV code : {last, last + 1}) {
            U8 text[UTF8_MAX_BYTES];
            STRLEN read;
            U8* end = Vesk_uvchr_to_utf8(text, code);
            EXPECT_EQ(Vesk_utf8n_to_uvuni(text, end - text, &read, 0), code);
            EXPECT_EQ(read, code == last ? size : ++size);
        }
    }
    U8 text[UTF8_MAX_BYTES];
    EXPECT_EQ(Vesk_uvuni_to_utf8_flags(text, 0xD800, ENCODE_DISALLOW_SURROGATE), nullptr);
}

TEST_F(Text, EachMalformationIsNamed) {
    // The number is how many bytes are consumed. Reading stops before a byte that cannot continue
    // the character, so the "Z" is left to be read by itself. C0 80 is well formed but spends two
    // bytes where one would do. After FE, the 84 contributes 4 << 30, which is 2^32 and one more
    // than a UV holds.
    const std::tuple<const char*, STRLEN, const char*> cases[] = {
        {"", 0, "empty string"},
        {"\x80", 1, "unexpected continuation byte 0x80, with no preceding start byte"},
        {"\xc0\x80", 2, "2 bytes, need 1, after start byte 0xc0"},
        {"\xe2", 1, "1 byte, need 3, after start byte 0xe2"},
        {"\xe2Z", 1, "unexpected non-continuation byte 0x5a, immediately after start byte 0xe2"},
        {"\xe2\x82Z", 2, "unexpected non-continuation byte 0x5a, 2 bytes after start byte 0xe2, expected 3 bytes"},
        {"\xfe\x84\x80\x80\x80\x80\x81", 7, "overflow at byte 0x81, after start byte 0xfe"},
    };
    evaluate("$SIG{__WARN__} = sub { $warning = shift }");
    for (auto [text, consumed, complaint] : cases) {
        STRLEN length;
        EXPECT_EQ(Vesk_utf8n_to_uvuni(bytes(text), strlen(text), &length, 0), 0u);
        EXPECT_EQ(length, consumed) << complaint;
        EXPECT_TRUE(evaluate("$warning").starts_with("Malformed UTF-8 character (" + std::string(complaint) + ")"))
            << complaint;
        // When only checking, failure is reported through the length, which becomes UTF8_MALFORMED
        // instead of a count of bytes.
        Vesk_utf8n_to_uvuni(bytes(text), strlen(text), &length, DECODE_CHECK_ONLY);
        EXPECT_EQ(length, UTF8_MALFORMED);
    }
    EXPECT_EQ(Vesk_utf8n_to_uvuni(bytes("\xe2Z"), 2, nullptr, DECODE_ALLOW_ANY), UNICODE_REPLACEMENT);
    EXPECT_EQ(Vesk_utf8n_to_uvuni(bytes("\xed\xa0\x80"), 3, nullptr, DECODE_DISALLOW_SURROGATE), 0u);
    // These are the surrogate D800 and 0x110000, the first code beyond Unicode. The check concerns
    // the form of the bytes and accepts both; a surrogate is refused only when a flag asks for it,
    // as in the line before.
    EXPECT_TRUE(Vesk_is_utf8_string(bytes("\xed\xa0\x80\xf4\x90\x80\x80"), 0));
}

TEST_F(Text, Utf16SurrogatesComeInPairs) {
    // Low byte first, the units are 0061, D83D and DE00. The last two are a pair: 0x10000 + (0x3D
    // << 10) + 0x200 is 0x1F600, four bytes in UTF-8.
    U8 units[] = {'a', 0, 0x3D, 0xD8, 0x00, 0xDE}, text[9];
    I32 length;
    Vesk_utf16_to_utf8_reversed(units, text, sizeof units, &length);
    EXPECT_EQ(std::string(as_chars(text), length), "a\xf0\x9f\x98\x80");
    // This relies on the call above having swapped the units in place: read high byte first they
    // are now 0061 and D83D, and four bytes end before the second half of the pair. Unswapped,
    // they would hold no surrogate.
    EXPECT_TRUE(
        error_of([&] { Vesk_utf16_to_utf8(units, text, 4, &length); }).starts_with("Malformed UTF-16 surrogate"));
}

TEST_F(Text, AFoldMustBeMatchedWhole) {
    // The last text is "a" and a sharp s, which folds to "ss". "AS" would use up only half of that
    // fold, and a match must not end inside one.
    auto equal = [](const char* plain) {
        return Vesk_foldEQ_utf8_flags(plain, nullptr, strlen(plain), false, "a\xc3\x9f", nullptr, 3, true, 0);
    };
    EXPECT_TRUE(equal("ASS"));
    EXPECT_FALSE(equal("AS"));
}

TEST_F(Text, SwashesAnswerFromTheirListsAndStayAsTheModuleKeepsThem) {
    // The lists are in hexadecimal: a to z and U+0100, from which EXTRAS takes the vowel 65, "e".
    // The target in ToUp is decimal: "z" is 25 past "a", and 65 + 25 is 90, "Z". SWASHNEW returns
    // an unknown name as a plain string, which leads to the error for "Nil".
    evaluate(R"(%kept = (
        Letters => { BITS => 1, LIST => "61\t7a\n100\n", EXTRAS => "-vowel\n", vowel => { BITS => 1, LIST => "65\n" } },
        ToUp => { BITS => 16, TYPE => "ToUp", LIST => "0061\t007A\t65\n" });
        sub Tables::SWASHNEW { $kept{ $_[1] } // $_[1] })");
    auto members = [](SV* swash) {
        std::string found;
        for (const char* text : {"0", "d", "e", "\xc4\x80", "\xc4\x81"})
            found += Vesk_swash_fetch(swash, bytes(text), true) ? text : "";
        return found;
    };
    SV* letters = mortal(Vesk_swash_init("Tables", "Letters", &VK_sv_undef, 1, 0));
    EXPECT_EQ(members(letters), "d\xc4\x80");
    SV* digits = mortal(Vesk__add_range_to_invlist(Vesk__new_invlist(2), '0', '9'));
    EXPECT_EQ(members(mortal(Vesk__core_swash_init("Tables", "Letters", &VK_sv_undef, 1, 0, false, digits, false))),
              "0d\xc4\x80");
    // Asked for again, Letters must lack the digit that the swash above combined with it, so the
    // hash kept by the module was not altered.
    EXPECT_EQ(members(mortal(Vesk_swash_init("Tables", "Letters", &VK_sv_undef, 1, 0))), "d\xc4\x80");

    EXPECT_EQ(Vesk_swash_fetch(mortal(Vesk_swash_init("Tables", "ToUp", &VK_sv_undef, 4, 0)), bytes("z"), true),
              UV{'Z'});
    EXPECT_TRUE(error_of([] {
                    Vesk_swash_init("Tables", "Nil", &VK_sv_undef, 1, 0);
                }).starts_with("Can't find Unicode property definition \"Nil\""));
}

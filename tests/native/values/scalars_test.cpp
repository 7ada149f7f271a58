// The flags, types and caches of scalars, their magic, and weak references.
#include <algorithm>

#include "interpreter.h"
#include "values/sv/internal.h"

using Scalars = InterpreterTest;
using WeakReferences = InterpreterTest;
using namespace SvFlag;

// Weakening gives back the count that the new reference took on the target, so the target's REFCNT
// is the same afterwards. The reference itself is mortal and callers must not release it.
static SV* weak_reference_to(SV* target) { return Vesk_sv_rvweaken(mortal(Vesk_newRV(target))); }

TEST_F(Scalars, ReadingAnIntegerCachesOnlyWhatIsTrue) {
    // A public integer flag means that the integer is the value. "abc" and 0.5 both read as 0,
    // which loses something, so only private flags are cached. 3000000000 is above the signed
    // range but fits unsigned, hence IsUV and the same bits cast to IV; -3000000000 fits neither
    // and is clamped to IV_MIN.
    const std::tuple<SV*, IV, U32> cases[] = {
        {mortal_string("42"), 42, STRING | INTEGER},
        {mortal_string("abc"), 0, STRING | pIOK | pNOK},
        {mortal_string("3000000000"), IV(3000000000u), STRING | INTEGER | IsUV},
        {mortal_string("-3000000000"), IV_MIN, STRING | NUMBER | pIOK},
        {mortal_number(0.5), 0, NUMBER | pIOK},
        {mortal_number(3), 3, NUMBER | INTEGER},
    };
    for (auto [sv, integer, flags] : cases) {
        EXPECT_EQ(sv->integer(), integer);
        EXPECT_EQ(sv->FLAGS & CONTENT, flags) << text_of(sv);
        // All six are true, even "abc" and 0.5, whose cached integer is 0. Truth must therefore
        // not be taken from an integer that is only privately cached.
        EXPECT_TRUE(Vesk_sv_2bool_flags(sv, CONV_NONE));
    }
}

TEST_F(Scalars, UpgradesKeepTheValueOrRefuse) {
    SV* integer = mortal_integer(5);
    // Asking for NV gives PVNV, since the scalar already holds an integer and a bare NV has no
    // place for it. PVNV is type 6 and PV type 4, so the next upgrade would go down and is
    // refused.
    Vesk_sv_upgrade(integer, SvType::NV);
    EXPECT_EQ(std::pair(integer->type(), integer->iv()), std::pair(SvType::PVNV, 5));
    EXPECT_TRUE(
        error_of([=] { Vesk_sv_upgrade(integer, SvType::PV); }).starts_with("sv_upgrade from type 6 down to type 4"));

    AV* av = mortal(new_array());
    EXPECT_TRUE(error_of([=] { Vesk_sv_upgrade(av, SvType::PVHV); }).starts_with("Can't upgrade ARRAY (11) to 12"));
    EXPECT_TRUE(error_of([=] { integer->assign(av); }).starts_with("Bizarre copy of ARRAY"));
    EXPECT_TRUE(error_of([=] { av->assign(mortal_string("a")); }).starts_with("Cannot copy to ARRAY"));
    EXPECT_TRUE(error_of([=] { av->set_integer(1); }).starts_with("Can't coerce ARRAY to integer"));
}

TEST_F(Scalars, ASizeThatDoesNotFitLeavesTheStringAlone) {
    SV* sv = mortal_string("text");
    EXPECT_TRUE(error_of([] { Vesk_newSV(UV_MAX); }).starts_with("panic: memory wrap"));
    // The sum of lengths has to be checked before it is used: 4 + (UV_MAX - 2) wraps round to 1 in
    // UV arithmetic, which would look like a small request.
    EXPECT_TRUE(error_of([=] { Vesk_sv_catpvn_flags(sv, "x", UV_MAX - 2, 0); }).starts_with("panic: memory wrap"));
    EXPECT_TRUE(error_of([=] { Vesk_sv_insert_flags(sv, 2, UV_MAX, "x", 1, 0); }).starts_with("panic: memory wrap"));
    EXPECT_TRUE(error_of([=] { Vesk_sv_chop(sv, sv->pv_end() + 1); }).starts_with("panic: sv_chop ptr="));
    // Chopping moves the start of the string past its first character, so the failing grow below
    // is tried on a scalar whose text no longer begins where its buffer did. "ext" must survive
    // it.
    Vesk_sv_chop(sv, sv->pv() + 1);
    EXPECT_TRUE(error_of([=] { Vesk_sv_grow(sv, UV_MAX); }).starts_with("Out of memory during ridiculously"));
    EXPECT_EQ(text_of(sv), "ext");
}

TEST_F(Scalars, AStringMayBeItsOwnSource) {
    SV* sv = mortal_string("abcdefghi");
    // The source lies in the buffer that has to grow, so it must still be readable if the buffer
    // moves. The result is "abcdefghibcdefghi", 17 characters.
    sv->append(sv->pv_view().substr(1));
    // The source "cde" lies inside the 15 characters being replaced. Offsets 1 to 15 give way to
    // it, leaving "a", "cde" and the final "i".
    Vesk_sv_insert_flags(sv, 1, 15, sv->pv() + 2, 3, CONV_NONE);
    Vesk_sv_catpvf(sv, "<%-p>", mortal_string("z"));
    EXPECT_EQ(text_of(sv), "acdei<z>");
    // The string is 8 bytes long and offset 9 is one past its end, so the gap is filled with a NUL
    // before the "!" is added.
    Vesk_sv_insert_flags(sv, 9, 0, "!", 1, CONV_NONE);
    EXPECT_EQ(text_of(sv), std::string("acdei<z>\0!", 10));
}

TEST_F(Scalars, OnlyATemporaryGivesUpItsBuffer) {
    SV* source = mortal_string("\xc4\x80", true);
    const char* buffer = source->pv();
    SV* target = Vesk_sv_newmortal();
    // The source is a temporary and could be robbed, but CONV_NO_STEAL forces a copy. The same
    // assignment without the flag then takes over the buffer itself, along with the UTF-8 flag.
    target->assign(source, CONV_NO_STEAL);
    EXPECT_NE(target->pv(), buffer);
    target->assign(source);
    EXPECT_EQ(target->pv(), buffer);
    EXPECT_TRUE(target->is_utf8());
}

TEST_F(Scalars, MessagesCutTextByCharacters) {
    SV* wide = mortal_string("\xc4\x80\xc4\x81\xc4\x82", true);
    hek* name = VK_defstash->name();
    // The wide argument turns the whole message into UTF-8, so the byte E9 of the format comes out
    // as C3 A9. %-2p prints two characters of a scalar, here four bytes, while %2p prints a hek
    // whole: "main", not "ma".
    SV* message = mortal(Vesk_newSVpvf("\xe9%-2p|%2p|%s|%.1Lf", wide, name, nullptr, 2.5L));
    EXPECT_EQ(text_of(message), "\xc3\xa9\xc4\x80\xc4\x81|main|(null)|2.5");
}

TEST_F(Scalars, OffsetsInCharactersAreRemembered) {
    std::string text;
    for (int i = 0; i < 100; i++) text += "\xc4\x80";
    SV* sv = mortal_string(text, true);
    EXPECT_EQ(Vesk_sv_pos_u2b_flags(sv, 30, nullptr, 0), 60u);
    EXPECT_EQ(Vesk_sv_pos_u2b_flags(sv, 70, nullptr, 0), 140u);
    // A position past the end is clamped to the end, 200 bytes for 100 characters. Reaching the
    // end also reveals the total length, which the cache holds in MG_LEN.
    EXPECT_EQ(Vesk_sv_pos_u2b_flags(sv, 500, nullptr, 0), 200u);
    MAGIC* cache = find_magic(sv, MAGIC_UTF8);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->MG_LEN, 100);
    // The cache holds two pairs of character and byte offsets, the later position first.
    EXPECT_EQ(std::vector(cache->payload<U32>(), cache->payload<U32>() + 4), std::vector<U32>({70, 140, 30, 60}));
    // A wrong length is planted to show that the answer comes from the cache. set_magic, which
    // follows a change of value, must then make the length be counted anew.
    cache->MG_LEN = 99;
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 99u);
    sv->set_magic();
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 100u);

    SV* constant = mortal_string(text, true);
    // A read-only scalar gets no magic attached merely to remember a length, so its length is
    // found without a cache.
    constant->set_flags(READONLY);
    EXPECT_EQ(Vesk_sv_len_utf8(constant), 100u);
    EXPECT_FALSE(constant->has_magic_chain());
}

TEST_F(Scalars, GetMagicHidesThePublicForms) {
    SV* sv = mortal_number(1.5);
    sv->integer();
    Vesk_sv_taint(sv);
    // Tainting twice must not add a second magic entry, which the test for a null next confirms.
    Vesk_sv_taint(sv);
    EXPECT_TRUE(Vesk_sv_tainted(sv) && !sv->has(PUBLIC_FORMS) && !sv->magic()->next);
    Vesk_sv_unmagic(sv, MAGIC_TAINT);
    // Only NOK comes back. The integer 1 cached from 1.5 was never public, because it is not the
    // whole value.
    EXPECT_EQ(sv->FLAGS & PUBLIC_FORMS, NOK);
    EXPECT_TRUE(error_of([=] {
                    Vesk_sv_magic(sv, nullptr, 256, nullptr, 0);
                }).starts_with("Don't know how to handle magic of type \\400"));
}

TEST_F(Scalars, ADestroyedObjectLetsGoOfItsClass) {
    SV* object = Vesk_eval_pv("package Shown { use overload bool => sub { 0 } } bless [], 'Shown'", true)->rv();
    ASSERT_TRUE(object->has(OVERLOAD));
    // Called directly rather than by dropping the last reference, so that the object still exists
    // and its flags can be looked at.
    S_sv_call_destroy(object, false);
    EXPECT_FALSE(object->has(OBJECT | OVERLOAD) || object->blessing());
}

TEST_F(WeakReferences, BecomeUndefinedWithTheirTarget) {
    for (SvType type : {SvType::Null, SvType::PVAV, SvType::PVHV}) {
        for (size_t count : {1, 2, 6}) {
            SV* target = Vesk_newSV_type(type);
            std::vector<SV*> references(count);
            for (SV*& reference : references) reference = weak_reference_to(target);
            // Weak references do not count, so the single release below frees the target however
            // many of them there are.
            EXPECT_EQ(target->REFCNT, 1u);
            // Overwriting the first, the last and a middle reference takes each off the target's
            // list. They must keep their 7 when the target dies, while the three left become
            // undefined.
            std::vector<size_t> overwritten = count == 6 ? std::vector<size_t>{0, 5, 2} : std::vector<size_t>{};
            for (size_t i : overwritten) references[i]->set_integer(7);
            if (count > 1) Vesk_sv_del_backref(target, &VK_sv_yes);  // which is not on the list
            release(target);
            for (size_t i = 0; i < count; i++)
                EXPECT_EQ(text_of(references[i]), std::ranges::count(overwritten, i) ? "7" : "undef");
        }
    }
}

TEST_F(WeakReferences, ACopyIsStrongAndTheLastOneFreesAtOnce) {
    SV* target = Vesk_newSV(0);
    SV* weak = weak_reference_to(target);
    // A copy of a weak reference is strong and takes a count: the target goes from 1 to 2, and
    // back to 1 at the release, so it lives on. Weakening the copy gives up that last count and
    // frees the target at once, which undefines both references.
    SV* copy = Vesk_sv_mortalcopy(weak);
    release(target);
    EXPECT_EQ(weak->rv(), target);
    Vesk_sv_rvweaken(copy);
    EXPECT_FALSE(weak->is_defined() || copy->is_defined());
    EXPECT_TRUE(error_of([] { Vesk_sv_rvweaken(mortal_integer(1)); }).starts_with("Can't weaken a nonreference"));
}

TEST_F(WeakReferences, DoNotKeepACycleAlive) {
    evaluate("sub DESTROY { $gone .= ref $_[0]{self} } $node = bless {}; $node->{self} = $node; 1");
    // With the inner reference weak, $node holds the only count and undef destroys the hash.
    // "main" shows that DESTROY ran once and still saw the weak reference intact; a second run
    // would have appended another "main".
    Vesk_sv_rvweaken(Vesk_get_sv("node", 0)->rv()->as<HV>()->fetch("self"));
    EXPECT_EQ(evaluate("undef $node; $gone"), "main");
}

// A plain number is stored straight into a scalar whose type has room for it and that needs no care, and into no
// other; nor while the value in hand is tainted, which the copy has to pass on. What is stored reads back as it was,
// and the scalar keeps its type and the flags that are no part of its value.
TEST_F(Scalars, APlainNumberIsStoredOnlyWhereItFits) {
    struct Case {
        SvType type;
        U32 flags;
        bool takes_integer, takes_float;
    };
    // An IV has room for an integer only, an NV for a float only, a PVNV for both and a PV for
    // neither. PVMG is refused even with no flags set.
    const Case cases[] = {
        {SvType::Null, 0, false, false},        {SvType::IV, 0, true, false},
        {SvType::NV, 0, false, true},           {SvType::PV, 0, false, false},
        {SvType::PVIV, 0, true, false},         {SvType::PVNV, 0, true, true},
        {SvType::PVMG, 0, false, false},        {SvType::IV, READONLY, false, false},
        {SvType::PVNV, READONLY, false, false}, {SvType::IV, PADMY | PADSTALE, true, false},
        {SvType::PVNV, PADMY, true, true},      {SvType::IV, TEMP, false, false},
    };
    SV* integer = mortal_integer(-7);
    SV* number = mortal_number(2.5);
    for (bool tainted : {false, true}) {
        for (const auto& [type, flags, takes_integer, takes_float] : cases) {
            for (SV* source : {integer, number}) {
                SV* target = Vesk_newSV(0);
                Vesk_sv_upgrade(target, type);
                target->FLAGS |= flags;
                VK_tainted = tainted;
                // The two masks work differently: a store clears PADSTALE, which the flag check
                // below leaves out, while TEMP makes the scalar refuse. READONLY refuses without
                // being passed.
                bool taken = target->took_plain_number(source, PADSTALE, TEMP);
                // The taint is switched off at once, so that it covers nothing but the call under
                // test.
                VK_tainted = false;
                bool wanted = !tainted && (source == integer ? takes_integer : takes_float);
                std::string name = std::to_string(static_cast<int>(type)) + "/" + std::to_string(flags) +
                                   (source == integer ? " integer" : " float") + (tainted ? " tainted" : "");
                EXPECT_EQ(taken, wanted) << name;
                if (taken) {
                    EXPECT_EQ(target->type(), type) << name;
                    EXPECT_EQ(target->FLAGS & ~(CONTENT | TYPE), flags & ~PADSTALE) << name;
                    EXPECT_EQ(target->FLAGS & CONTENT, source->FLAGS & CONTENT) << name;
                    if (source == integer) {
                        EXPECT_EQ(target->iv(), -7) << name;
                    } else {
                        EXPECT_EQ(target->nv(), 2.5) << name;
                    }
                } else {
                    EXPECT_EQ(target->FLAGS & ~TYPE, flags) << name;
                }
                // The flags were set by hand and describe no real pad variable or temporary, so
                // they come off before the scalar is freed.
                target->FLAGS &= ~(READONLY | PADMY | PADSTALE | TEMP);
                release(target);
            }
        }
    }
}

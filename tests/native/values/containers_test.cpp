// What growing and freeing containers costs, and the sides of hashes and tables that only native code sees.
#include "interpreter.h"

using Containers = InterpreterTest;

// Counts the items that a run of steps moves, at worst: all there are, whenever the storage changes.
template <class Step, class Storage>
static U64 items_moved(U32 steps, Step step, Storage storage) {
    U64 moved = 0;
    for (U32 i = 0; i < steps; i++) {
        auto [place, items] = storage();
        step(i);
        // A changed place counts as a move of all items that were there before the step. This is
        // an upper bound, since storage may also grow where it lies.
        if (storage().first != place) moved += items;
    }
    return moved;
}

TEST_F(Containers, GrowInAmortisedConstantTime) {
    constexpr U32 STEPS = 50'000;
    // An average of 16 moves a step, 800,000 in all. Moving everything at each step would come to
    // about 1.25 billion.
    constexpr U64 LIMIT = 16 * STEPS;
    SV* string = mortal_string("");
    AV* av = mortal(new_array());
    HV* hv = mortal(new_hash());
    auto push = [&](U32) { Vesk_av_push(av, &VK_sv_yes); };

    EXPECT_LT(items_moved(
                  STEPS, [&](U32) { string->append("x"); }, [&] { return std::pair(string->len(), string->cur()); }),
              LIMIT);
    EXPECT_LT(items_moved(STEPS, push, [&] { return std::pair(av->max(), av->size()); }), LIMIT);
    auto insert = [&](U32 i) { hv->store(std::to_string(i), &VK_sv_yes); };
    EXPECT_LT(items_moved(STEPS, insert, [&] { return std::pair(hv->fields().MAX, hv->key_count()); }), LIMIT);
    EXPECT_GT(Vesk_hv_fill(hv), STEPS / 2);

    // A queue that all but fills its block is the hard case.
    while (av->fill() < av->max() - 12) push(0);
    // Follows where the first item should be. A shift moves the start of the array one slot on, so
    // the difference from `expected` changes only when the items really move.
    SV** expected = av->array();
    auto cycle = [&](U32) { Vesk_av_shift(av), push(0), expected++; };
    EXPECT_LT(
        items_moved(STEPS, cycle, [&] { return std::pair(uintptr_t(av->array()) - uintptr_t(expected), av->size()); }),
        LIMIT);

    auto unshift = [&](U32) { Vesk_av_unshift(av, 1); };
    // Unshifting moves the start each time, so the last item is the one to watch: it stays put as
    // long as there is room in front.
    EXPECT_LT(items_moved(STEPS, unshift, [&] { return std::pair(av->array() + av->fill(), av->size()); }), LIMIT);
}

TEST_F(Containers, AMillionLinksAreFreedWithoutRecursion) {
    I32 values = VK_sv_count;
    SV* list = Vesk_newSV(0);
    for (int i = 0; i < 1'000'000; i++) {
        // Arrays and hashes take turns between the references, so that freeing has to pass through
        // each kind of container.
        if (i % 20 == 5) {
            AV* node = new_array();
            Vesk_av_push(node, std::exchange(list, node));
        } else if (i % 20 == 15) {
            HV* node = new_hash();
            node->store("next", std::exchange(list, node));
        }
        // The reference takes over the count of what it points to, so `list` is the only owner of
        // the whole chain and one release frees it.
        list = Vesk_newRV_noinc(list);
    }
    release(list);
    EXPECT_EQ(VK_sv_count, values);
}

TEST_F(Containers, KeysAreSharedAndCounted) {
    U32 known = VK_strtab->fields().KEYS;
    HV* hv = new_hash();
    hv->store("unheard of", Vesk_newSV(0));
    SV* key = Vesk_newSVpv_share("unheard of", 0);
    // The same address, not just the same text, shows that the hash and the scalar share one key.
    EXPECT_EQ(Vesk_hv_iternext_flags(hv, 0)->key->bytes(), key->pv());
    release(hv);
    // The hash is gone, but the scalar still holds the key.
    EXPECT_EQ(VK_strtab->fields().KEYS, known + 1);
    // The new text lies inside the shared key that the scalar is about to give up, so it must be
    // copied before the key is let go.
    key->set_text(key->pv_view().substr(2));
    EXPECT_EQ(text_of(mortal(key)), "heard of");
    EXPECT_EQ(VK_strtab->fields().KEYS, known);
    EXPECT_TRUE(error_of([] {
                    VK_strtab->store("new", &VK_sv_yes);
                }).starts_with("Cannot modify shared string table in hv_store"));
}

TEST_F(Containers, ACopyOfARehashedHashWorks) {
    HV* hv = mortal(new_hash());
    // Keys made only of zero bytes collide under the usual hash function, and enough of them make
    // the table rehash, as the assertion below confirms.
    for (int length = 1; length <= 40; length++) hv->store(std::string(length, '\0'), Vesk_newSViv(length));
    // A placeholder marks a deleted key and is not counted, so the copy has 40 keys.
    hv->store("gone", &VK_sv_placeholder);
    ASSERT_TRUE(hv->has(HvFlag::REHASH));
    HV* copy = mortal(Vesk_newHVhv(hv));
    EXPECT_EQ(copy->key_count(), 40u);
    EXPECT_EQ(text_of(or_undef(copy->fetch(std::string(7, '\0')))), "7");
}

// An entry may lie beside its shared key; when the keys become the table's own, each entry moves, the one that a store
// hands back and the one that an iterator stands on too.
TEST_F(Containers, EntriesSurviveTheirTableTakingKeysOfItsOwn) {
    HV* hv = mortal(new_hash());
    hv->store("first", Vesk_newSViv(0));
    Vesk_hv_iterinit(hv);
    // The iterator must stand on an entry before the table changes, so that this entry is among
    // those that move.
    ASSERT_TRUE(Vesk_hv_iternext_flags(hv, 0));
    for (int length = 1; length <= 40; length++) {
        SV* value = Vesk_newSViv(length);
        SV** slot = hv->store(std::string(length, '\0'), value);
        ASSERT_TRUE(slot);
        // The slot has to be the one in the entry's new place, even when this very store made the
        // table change.
        EXPECT_EQ(*slot, value);
    }
    ASSERT_TRUE(hv->has(HvFlag::REHASH));
    EXPECT_EQ(text_of(Vesk_hv_iterkeysv(hv->aux()->EITER)), "first");
    size_t steps = 0;
    while (Vesk_hv_iternext_flags(hv, 0)) steps++;
    // The new order decides how many entries are still ahead, so the test asks only that the
    // iteration goes on.
    EXPECT_GT(steps, 0u);
    EXPECT_EQ(text_of(or_undef(hv->fetch(std::string(7, '\0')))), "7");
    EXPECT_EQ(hv->key_count(), 41u);
}

TEST_F(Containers, AStashKeepsItsNamesApart) {
    HV* stash = mortal(new_hash());
    // Shows the name and then the effective name, with "-" for one that is missing.
    auto names = [&] {
        auto shown = [](hek* name) { return std::string(name ? name->text() : "-"); };
        return shown(stash->name()) + shown(stash->effective_name());
    };
    Vesk_hv_name_set(stash, "A", 1, 0);
    Vesk_hv_ename_add(stash, "B", 1, 0);
    EXPECT_EQ(names(), "AA");
    // Takes "A" from the effective names only: the name itself stays, and "B" moves up.
    Vesk_hv_ename_delete(stash, "A", 1, 0);
    EXPECT_EQ(names(), "AB");
    Vesk_hv_name_set(stash, nullptr, 0, 0);
    // Effective names outlast the loss of the name, so "B" is still there and "C" comes after it
    // until "B" is deleted.
    Vesk_hv_ename_add(stash, "C", 1, 0);
    Vesk_hv_ename_delete(stash, "B", 1, 0);
    EXPECT_EQ(names(), "-C");
    Vesk_hv_ename_delete(stash, "C", 1, 0);
    EXPECT_EQ(names(), "--");
}

TEST_F(Containers, TheNewestHintDecides) {
    EXPECT_EQ(Vesk_refcounted_he_fetch_pv(nullptr, "a", 0, RHE_EXISTS), nullptr);
    refcounted_he* chain = Vesk_refcounted_he_new_pv(nullptr, "\xc3\xa9", 0, mortal_string("42"), RHE_KEY_UTF8);
    // Each new link takes over the chain that it is given, so only the newest pointer is kept and
    // freed.
    chain = Vesk_refcounted_he_new_pv(chain, "a", 0, mortal_integer(1), 0);
    // A null value records a deletion. It hides the older "a" without touching it, and a fetch
    // then gives the placeholder.
    chain = Vesk_refcounted_he_new_pv(chain, "a", 0, nullptr, 0);
    EXPECT_EQ(Vesk_refcounted_he_fetch_pv(chain, "a", 0, 0), &VK_sv_placeholder);
    // The key was stored as UTF-8 and is asked for as a single Latin-1 byte; both spell the same
    // character.
    EXPECT_EQ(Vesk_refcounted_he_fetch_pv(chain, "\xe9", 0, RHE_EXISTS), &VK_sv_yes);
    HV* hints = mortal(Vesk_refcounted_he_chain_2hv(chain, 0));
    Vesk_refcounted_he_free(chain);
    // The deleted "a" is left out. The hash stands on its own, as the chain has already been
    // freed.
    EXPECT_EQ(hints->key_count(), 1u);
    EXPECT_EQ(hints->fetch("\xe9")->integer(), 42);
}

TEST_F(Containers, ThePointerTableMapsAddresses) {
    static double places[3000];
    ptr_table* table = Vesk_ptr_table_new();
    for (int round = 0; round < 2; round++) {
        Vesk_ptr_table_clear(table);
        EXPECT_EQ(Vesk_ptr_table_fetch(table, places), nullptr);
        for (double& place : places) Vesk_ptr_table_store(table, &place, table);
        // Storing an address again replaces its value and adds no item. The values differ between
        // the rounds, so one left over from before the clear would show.
        for (double& place : places) Vesk_ptr_table_store(table, &place, &place + round);
        for (double& place : places) ASSERT_EQ(Vesk_ptr_table_fetch(table, &place), &place + round);
        EXPECT_EQ(table->items, std::size(places));
    }
    // `max` is the highest index, so the table has grown to at least 2048 slots.
    EXPECT_GE(table->max, 2047u);
    Vesk_ptr_table_free(table);
}

// Inversion lists: building, searching and combining sets of code points, and the sets that are compiled in.
#include "regex/inversion_list.h"

#include <algorithm>

#include "constant_lists.inc"

// Holds a set of code points as a rising array in an SV's buffer, where each element flips
// membership: [0x41, 0x5B] holds 0x41 to 0x5A, and an odd count leaves the last range open to
// UV_MAX. Growth in push_element may move the buffer, so a span of a list must not be used after a
// push to it. Set operations walk two lists in step in combine, which builds a new list.
#define CONSTANT_LIST(name) SV* VK_##name;
#include "vesk/regex/constant_lists.def"
#undef CONSTANT_LIST

static STRLEN bytes_for(U32 count) { return checked_add(sizeof(InvlistHeader), checked_multiply(count, sizeof(UV))); }

static void S_invlist_grow(SV* list, U32 count) {
    if (list->len() < bytes_for(count)) Vesk_sv_grow(list, bytes_for(count + count / 2));
}

static void set_count(SV* list, U32 count) {
    invlist_header(list).count = count;
    list->cur() = bytes_for(count);
}

SV* Vesk__new_invlist(IV capacity) {
    constexpr IV DEFAULT_CAPACITY = 10;
    SV* list = Vesk_newSV(bytes_for(capacity < 0 ? DEFAULT_CAPACITY : capacity));
    invlist_header(list) = {0, InvlistHeader::NONE, InvlistHeader::VERSION, InvlistHeader::NONE};
    set_count(list, 0);
    return list;
}

static SV* S_invlist_from_array(U32* words) {
    SV* list = Vesk_newSV_type(SvType::PV);
    list->pv() = reinterpret_cast<char*>(words);
    list->cur() = bytes_for(invlist_header(list).count);
    if (invlist_header(list).version != InvlistHeader::VERSION) {
        Vesk_croak("panic: Incorrect version for previously generated inversion list");
    }
    return list;
}

// The names defined above as null pointers now get their lists, so this must run before a VK_ list
// is read.
void init_constant_lists() {
#define CONSTANT_LIST(name) VK_##name = S_invlist_from_array(name##_words);
#include "vesk/regex/constant_lists.def"
#undef CONSTANT_LIST
}

// The element is above all that the list has.
static void push_element(SV* list, UV element) {
    U32 count = invlist_header(list).count;
    S_invlist_grow(list, count + 1);
    if (count == 0) invlist_header(list).zero_offset = element != 0;
    invlist_header(list).first()[count] = element;
    set_count(list, count + 1);
}

// Flips all from a code point upward, which is not below the last element.
static void toggle_from(SV* list, UV code) {
    std::span<UV> elements = invlist_elements(list);
    // A range that begins where the last one ended joins it: appending 0x5B to 0x60 to [0x41,
    // 0x5B] drops 0x5B, and the new end makes [0x41, 0x61].
    if (!elements.empty() && elements.back() == code) {
        set_count(list, elements.size() - 1);
    } else {
        push_element(list, code);
    }
}

static bool can_append(const SV* list, UV start) {
    std::span<UV> elements = invlist_elements(list);
    return elements.empty() || (elements.size() % 2 == 0 && elements.back() <= start);
}

static void S_invlist_append_range(SV* list, UV start, UV end) {
    if (!can_append(list, start)) {
        std::span<UV> elements = invlist_elements(list);
        Vesk_croak(
            "panic: attempting to append to an inversion list, but wasn't at the end of the list, final=%lu, start=%lu, match=%c",
            elements.back(), start, elements.size() % 2 ? 't' : 'f');
    }
    toggle_from(list, start);
    // A range up to UV_MAX stays open, as end + 1 would wrap to 0.
    if (end != UV_MAX) push_element(list, end + 1);
}

// Gives the index of the last element not above the code, or -1 if there is none. An even index
// means a member: in [0x41, 0x5B], 0x5A gives 0 and 0x5B gives 1.
I32 S_invlist_find(const SV* list, UV code) {
    std::span<UV> elements = invlist_elements(list);
    return std::ranges::upper_bound(elements, code) - elements.begin() - 1;
}

SV* S_invlist_copy(const SV* list) {
    SV* copy = Vesk__new_invlist(invlist_header(list).count + 1);
    for (UV element : invlist_elements(list)) push_element(copy, element);
    return copy;
}

// Visits code point 0 and then every element of either list, and writes an element wherever the result changes.
template <class Rule>
static void combine(SV* a, SV* b, bool complement_b, SV** result, Rule is_member) {
    std::span<UV> left = a ? invlist_elements(a) : std::span<UV>{};
    std::span<UV> right = invlist_elements(b);
    SV* combined = Vesk__new_invlist(left.size() + right.size() + 1);
    size_t i = 0;
    size_t j = 0;
    bool inside = false;
    // Starts at 0 even if neither list has it, since a complemented b can hold 0 without an
    // element there.
    for (UV code = 0;;) {
        if (i < left.size() && left[i] == code) i++;
        if (j < right.size() && right[j] == code) j++;
        if (is_member(i % 2 == 1, (j % 2 == 1) != complement_b) != inside) {
            inside = !inside;
            push_element(combined, code);
        }
        if (i == left.size() && j == right.size()) break;
        code = std::min(i < left.size() ? left[i] : UV_MAX, j < right.size() ? right[j] : UV_MAX);
    }
    // Released only now because the spans look into the operands. A *result that is neither
    // operand is overwritten without a release.
    if (*result == a || *result == b) release(*result);
    *result = combined;
}

void Vesk__invlist_union_maybe_complement_2nd(SV* a, SV* b, bool complement_b, SV** result) {
    combine(a, b, complement_b, result, [](bool in_a, bool in_b) { return in_a || in_b; });
}

void Vesk__invlist_intersection_maybe_complement_2nd(SV* a, SV* b, bool complement_b, SV** result) {
    combine(a, b, complement_b, result, [](bool in_a, bool in_b) { return in_a && in_b; });
}

// The caller must go on with the returned list: a range that cannot go at the end is merged by a
// union, which releases the old one. An end below start adds nothing.
SV* Vesk__add_range_to_invlist(SV* list, UV start, UV end) {
    if (!list) list = Vesk__new_invlist(2);
    if (end < start) return list;
    if (can_append(list, start)) {
        S_invlist_append_range(list, start, end);
        return list;
    }
    SV* range = Vesk__new_invlist(2);
    S_invlist_append_range(range, start, end);
    Vesk__invlist_union_maybe_complement_2nd(list, range, false, &list);
    release(range);
    return list;
}

void Vesk__invlist_invert(SV* list) {
    U32 count = invlist_header(list).count;
    if (count == 0) return push_element(list, 0);
    S_invlist_grow(list, count + 1);
    // Only a leading 0 is uncovered or hidden, and the other elements stay put: [0x41, 0x5B]
    // becomes [0, 0x41, 0x5B], and a second inversion restores it.
    invlist_header(list).zero_offset ^= 1;
    set_count(list, invlist_header(list).zero_offset ? count - 1 : count + 1);
}

// Complements only up to UNICODE_MAX. The plain inversion also flips what lies above, so combine
// flips that back, and the outcome is copied into the same SV because the caller keeps its
// pointer.
void Vesk__invlist_invert_prop(SV* list) {
    Vesk__invlist_invert(list);
    SV* unicode = Vesk__add_range_to_invlist(nullptr, 0, UNICODE_MAX);
    SV* flipped = nullptr;
    combine(list, unicode, true, &flipped, [](bool in_list, bool is_above) { return in_list != is_above; });
    set_count(list, 0);
    for (UV element : invlist_elements(flipped)) push_element(list, element);
    release(flipped);
    release(unicode);
}

void Vesk__invlist_populate_swatch(SV* list, UV start, UV end, U8* swatch) {
    std::span<UV> elements = invlist_elements(list);
    // Counts the elements at or below the code, so odd means inside. Bits are ORed into the
    // swatch, numbered from start, and end is left out.
    size_t passed = S_invlist_find(list, start) + 1;
    for (UV code = start; code < end; code++) {
        if (passed < elements.size() && elements[passed] == code) passed++;
        if (passed % 2) swatch[(code - start) / 8] |= 1 << (code - start) % 8;
    }
}

SV* Vesk__invlist_contents(SV* list) {
    SV* text = new_string("\n");
    for_each_range(list, [text](UV first, UV last) {
        // Tested first, so that even a range of UV_MAX alone prints as INFINITY.
        if (last == UV_MAX) {
            Vesk_sv_catpvf(text, "%04lX\tINFINITY\n", first);
        } else if (last != first) {
            Vesk_sv_catpvf(text, "%04lX\t%04lX\n", first, last);
        } else {
            Vesk_sv_catpvf(text, "%04lX\n", first);
        }
    });
    return text;
}

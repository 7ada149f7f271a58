// Swashes: asking the module for one, and turning its text into swatches, inversion lists and reverse mappings.
#include <algorithm>
#include <optional>

#include "messages.h"

// Looks up characters in swashes, hashes that describe a property or a mapping, and converts their
// contents. A lookup splits a character into its leading bytes, which name a block, and its last
// byte, which picks an entry in that block's swatch. Swatches are built from the inversion list or
// the text lines of the swash and then kept in its hash. These globals remember the last swatch
// used and have to change together. Swashes themselves come from a constructor in a package, which
// is loaded if need be.
HV* VK_last_swash_hv;
U8 VK_last_swash_klen;
// Holds the leading bytes of a character, so it must have room for the longest sequence less one
// byte.
U8 VK_last_swash_key[12];
// Points into a swatch that the swash's hash owns, so it is good only while the hash keeps that
// swatch.
U8* VK_last_swash_tmps;
STRLEN VK_last_swash_slen;

// One-byte characters have no leading bytes and share a single block. In longer ones the last byte
// carries six bits, hence blocks of 64.
static constexpr UV ASCII_BLOCK = 128;
static constexpr UV WIDE_BLOCK = 64;
static constexpr std::string_view CONSTRUCTOR = "SWASHNEW";

namespace {

// The code points from min to max. In a mapping, min has the value and each next code point one more.
struct Range {
    UV min;
    UV max;
    UV value;
};

// The fields of a swash's hash. A script may have made it, so any of them may be missing.
struct Swash {
    // Borrowed, not counted: the reference it came from has to outlive this object.
    HV* hash;

    // Anything but a reference to a hash croaks, so a missing swash named in EXTRAS is caught here
    // too.
    explicit Swash(SV* reference) {
        if (!reference || !reference->is_reference_to(SvType::PVHV)) {
            Vesk_croak("Can't find Unicode property definition \"%-p\"", reference ? reference : &VK_sv_no);
        }
        hash = reference->rv()->as<HV>();
    }

    SV* field(std::string_view key) const { return or_undef(hash->fetch(key)); }
    // The view runs over the field's own storage and must not be kept once the field changes.
    std::string_view text(std::string_view key) const { return field(key)->is_defined() ? field(key)->text() : ""; }
    UV number(std::string_view key, UV absent) const {
        return field(key)->is_defined() ? field(key)->unsigned_integer() : absent;
    }

    SV* invlist() const { return hash->fetch("INVLIST"); }
    // An inversion list can say just yes or no, so it overrides whatever BITS says.
    unsigned long bits() const { return invlist() ? 1 : number("BITS", 1); }
    UV none() const { return number("NONE", 0); }
    bool is_inverted() const { return field("INVERT_IT")->truth(); }
};

// The entries of a block, one bit each or whole bytes with the most significant first.
struct Swatch {
    U8* bytes;
    UV bits;

    UV get(UV index) const {
        // The lowest bit comes first: entry 10 is bit 2 of byte 1.
        if (bits == 1) return bytes[index / 8] >> index % 8 & 1;
        UV value = 0;
        for (UV i = 0; i < bits / 8; i++) value = value << 8 | bytes[index * (bits / 8) + i];
        return value;
    }

    void set(UV index, UV value) const {
        if (bits == 1) {
            U8 mask = 1 << index % 8;
            // Changes one bit and keeps the neighbouring entries of the same byte.
            bytes[index / 8] = value ? bytes[index / 8] | mask : bytes[index / 8] & ~mask;
            return;
        }
        // Fills the entry from its last byte backwards. Bits beyond the width are dropped.
        for (UV i = bits / 8; i-- > 0; value >>= 8) bytes[index * (bits / 8) + i] = static_cast<U8>(value);
    }
};

}  // namespace

static bool is_mapping_width(UV bits) { return bits == 8 || bits == 16 || bits == 32; }

// The hash takes over the caller's count, so a value that is also kept elsewhere must be retained
// first.
static void store_or_panic(HV* hash, std::string_view key, SV* value) {
    if (!hash->store(key, value)) Vesk_croak("panic: hv_store() unexpectedly failed");
}

static std::string_view take_line(std::string_view& text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The smaller size covers a last line without a newline, which would otherwise be stepped past
    // by one.
    text.remove_prefix(std::min(line.size() + 1, text.size()));
    return line;
}

// Having no digit yields no number, which lets the caller tell an empty field from a zero.
static std::optional<UV> take_number(std::string_view& text, UV base) {
    if (text.empty() || !is_xdigit(text[0]) || xdigit_value(text[0]) >= base) return std::nullopt;
    U64 value = 0;
    for (; !text.empty() && is_xdigit(text[0]) && xdigit_value(text[0]) < base; text.remove_prefix(1)) {
        // Cut back to UV_MAX at each digit, so that too large a number becomes the largest one.
        value = std::min<U64>(value * base + xdigit_value(text[0]), UV_MAX);
    }
    return static_cast<UV>(value);
}

static bool take_blank(std::string_view& text) {
    if (text.empty() || !is_blank(text[0])) return false;
    text.remove_prefix(1);
    return true;
}

// Reads "min<TAB>max<TAB>value", of which the last two may be empty.
static std::optional<Range> S_swash_parse_line(std::string_view line, bool wants_value, std::string_view type) {
    std::optional<UV> min = take_number(line, 16);
    // A line that does not begin with a hexadecimal digit is skipped by the caller.
    if (!min) return std::nullopt;

    Range range{*min, *min, 0};
    bool goes_on = take_blank(line);
    // An empty or missing max makes a range of one code point.
    if (goes_on) range.max = take_number(line, 16).value_or(*min);
    if (!wants_value) return range;

    bool is_case_mapping = type.starts_with("To");
    if (goes_on && take_blank(line)) {
        // Types beginning with "To" give the value in decimal, others in hexadecimal. A line of
        // 41, 5A and 97 in such a type maps 0x41 to 97, which is 0x61, and 0x42 to 0x62.
        range.value = take_number(line, is_case_mapping ? 10 : 16).value_or(0);
    } else if (is_case_mapping) {
        // A case mapping without a value field cannot be used, whereas other types take a missing
        // value as 0.
        Vesk_croak("%s: illegal mapping '%s'", type.data(), mortal_string(line)->pv());
    }
    return range;
}

template <class Visitor>
static void for_each_range(const Swash& swash, Visitor visit) {
    bool wants_value = swash.bits() > 1;
    std::string_view type = swash.text("TYPE");
    for (std::string_view list = swash.text("LIST"); !list.empty();) {
        std::optional<Range> range = S_swash_parse_line(take_line(list), wants_value, type);
        // Unreadable lines and ranges that run backwards are passed over without a message.
        if (range && range->min <= range->max) visit(*range);
    }
}

// Gives the operator and the swash of each line of EXTRAS.
template <class Visitor>
static void for_each_extra(const Swash& swash, Visitor visit) {
    // An extra swash may have extras of its own, and the visitors recurse into it, so the stack is
    // checked at each level.
    check_stack_room();
    for (std::string_view extras = swash.text("EXTRAS"); !extras.empty();) {
        std::string_view line = take_line(extras);
        // The rest of the line after the operator is the key under which the hash holds the other
        // swash. Lines without an operator are ignored.
        if (line.find_first_of("+!-&") == 0) visit(line[0], swash.hash->fetch(line.substr(1)));
    }
}

// Values count up across a range, until they reach the one that means "none".
static UV value_at(const Range& range, UV code, UV none) {
    // With a value of 5 at 0x100, the code point 0x103 gets 8, or 7 if "none" is 7. A range that
    // already starts at "none" or above keeps its value for all its code points.
    if (none && range.value >= none) return range.value;
    UV value = range.value + (code - range.min);
    return none ? std::min(value, none) : value;
}

static UV combine_entry(char operation, UV own, UV other) {
    switch (operation) {
        // Plus adds the other set, the exclamation mark adds its complement, minus takes it away
        // and the ampersand keeps what both have. With wider entries, plus prefers the other
        // swash's value unless that is 0.
        case '+': return other ? other : own;
        case '!': return other ? own : 1;
        case '-': return other ? 0 : own;
        default: return other ? own : 0;
    }
}

// The result is mortal.
static SV* swatch_get(const Swash& swash, UV start, UV span) {
    unsigned long bits = swash.bits();
    if (bits != 1 && !is_mapping_width(bits)) Vesk_croak("panic: swatch_get doesn't expect bits %lu", bits);

    // In bytes: 64 entries of one bit take 8, and 128 entries of 16 bits take 256.
    STRLEN size = span * bits / 8;
    SV* result = mortal_string("");
    memset(result->reserve(size + 1), 0, size);
    result->set_length(size);
    Swatch swatch{as_bytes(result->pv()), bits};
    // The last code point is used and not the one after it, which would wrap to 0 for a block at
    // the very top.
    UV last = start + (span - 1);
    if (SV* invlist = swash.invlist()) {
        // This call takes an exclusive end, which does not exist after UV_MAX. The list that
        // Vesk__swash_to_invlist makes already has INVERT_IT and EXTRAS worked in, so the steps
        // below are not needed.
        Vesk__invlist_populate_swatch(invlist, start, last == UV_MAX ? last : last + 1, swatch.bytes);
        return result;
    }

    UV none = bits > 1 ? swash.none() : 0;
    // Entries that no range covers have to read as "none" in a mapping that has such a value.
    // Otherwise the zero fill stands.
    for (UV index = 0; none && index < span; index++) swatch.set(index, none);
    for_each_range(swash, [&](const Range& range) {
        if (range.max < start || range.min > last) return;
        for (UV index = std::max(range.min, start) - start; index <= std::min(range.max, last) - start; index++) {
            // The value is worked out from the code point and not from the index, so a range that
            // began in an earlier block goes on counting. If 0x70 has 0x200, then 0x80, the first
            // of its block, gets 0x210.
            swatch.set(index, bits == 1 ? 1 : value_at(range, start + index, none));
        }
    });
    // Inverting comes before the extras, which are to be combined with the inverted set. Blocks
    // that start above Unicode are not inverted.
    if (swash.is_inverted() && !is_above_unicode(start)) {
        for (U8& byte : std::span(swatch.bytes, size)) byte = ~byte;
    }

    for_each_extra(swash, [&](char operation, SV* reference) {
        Swash extra(reference);
        // Narrower extras can be combined, but values wider than the entries of this swatch would
        // not fit.
        if (extra.bits() > bits) {
            Vesk_croak("panic: swatch_get found swatch size mismatch, bits=%lu, otherbits=%lu", bits, extra.bits());
        }
        // The swatch is mortal, so its bytes stay valid through the loop although nothing else
        // holds it.
        Swatch other{as_bytes(swatch_get(extra, start, span)->pv()), extra.bits()};
        for (UV index = 0; index < span; index++) {
            swatch.set(index, combine_entry(operation, swatch.get(index), other.get(index)));
        }
    });
    return result;
}

// Makes the swatch of a character's block the last one looked up.
static void select_swatch(const Swash& swash, const U8* character, std::string_view key, UV span) {
    // Swatches lie in the hash beside the swash's fields, under the leading bytes of their block,
    // so a block is built once for a swash.
    SV* swatch = swash.hash->fetch(key);
    if (!swatch || !swatch->has(SvFlag::POK) || swatch->cur() == 0) {
        U32 flags = Vesk_ckwarn(WARN_UTF8) ? 0u : DECODE_ALLOW_ANY;
        UV code = Vesk_utf8n_to_uvuni(character, key.size() + 1, nullptr, flags);
        // Clearing the low bits gives the start of the block: 0x20AC with a span of 64 becomes
        // 0x2080.
        swatch = swatch_get(swash, code & ~(span - 1), span);
        // The swatch was made as a temporary but now stays in the hash. retain gives the hash a
        // count of its own, next to the one that the temporary gives up later.
        swatch->clear_flags(SvFlag::TEMP);
        store_or_panic(swash.hash, key, retain(swatch));
    }
    // At least one bit for each entry is needed, or the lookup would read past the end.
    if (swatch->cur() * 8 < span) {
        Vesk_croak("panic: swash_fetch got improper swatch, svp=%p, tmps=%p, slen=%lu, needents=%lu", swatch,
                   swatch->pv(), static_cast<unsigned long>(swatch->cur()), static_cast<unsigned long>(span));
    }
    VK_last_swash_hv = swash.hash;
    VK_last_swash_klen = static_cast<U8>(key.size());
    std::ranges::copy(key, VK_last_swash_key);
    VK_last_swash_tmps = as_bytes(swatch->pv());
    VK_last_swash_slen = swatch->cur();
}

// The bytes of a character but its last, which name its block. A sequence that is cut short ends at the string's NUL.
static STRLEN leading_bytes(const U8* character) {
    // E2 82 AC gives 2 and an ASCII character 0. Stopping at a NUL keeps a cut-off sequence from
    // being read beyond its end.
    STRLEN count = 0, most = utf8_skip(character) - 1;
    while (count < most && character[count]) count++;
    return count;
}

// Whether a block is the one looked up last: characters tend to come from the block of the one before.
// The key is a byte or two, which a call to compare them would cost more than.
static bool is_last_swatch(const Swash& swash, std::string_view key) {
    // Hashes are compared by address, so the remembered one must be cleared whenever a new hash
    // might have taken its place.
    if (swash.hash != VK_last_swash_hv || key.size() != VK_last_swash_klen) return false;
    for (STRLEN i = 0; i < key.size(); i++) {
        if (static_cast<U8>(key[i]) != VK_last_swash_key[i]) return false;
    }
    return true;
}

UV Vesk_swash_fetch(SV* reference, const U8* text, bool is_utf8) {
    Swash swash(reference);
    // Declared outside the branch because text, and with it the key, goes on pointing into it.
    U8 pair[2];
    if (!is_utf8 && !utf8_is_invariant(*text)) {
        // A lone byte above ASCII is taken as Latin-1: E9 becomes C3 A9, so that it finds the same
        // block as its UTF-8 form.
        utf8_put(pair, *text);
        text = pair;
    }

    std::string_view key{as_chars(text), leading_bytes(text)};
    UV span = key.empty() ? ASCII_BLOCK : WIDE_BLOCK;
    if (!is_last_swatch(swash, key)) select_swatch(swash, text, key, span);
    STRLEN shared = key.size();

    // The width follows from the swatch's size: 8 bytes for 64 entries are one bit each, and 128
    // bytes are 16 bits each.
    Swatch swatch{VK_last_swash_tmps, VK_last_swash_slen * 8 / span};
    if (swatch.bits != 1 && !is_mapping_width(swatch.bits)) {
        Vesk_croak("panic: swash_fetch got swatch of unexpected bit width, slen=%lu, needents=%lu",
                   static_cast<unsigned long>(VK_last_swash_slen), static_cast<unsigned long>(span));
    }
    // For E2 82 AC this is AC & 3F, entry 44 of the block that starts at 0x2080.
    UV entry = swatch.get(text[shared] & (span - 1));
    // Only a warning: the entry is returned as it was found. Mappings and properties marked as
    // user-defined are exempt.
    if (starts_above_unicode(text) && swatch.bits == 1 && !swash.field("USER_DEFINED")->truth()) {
        Vesk_ck_warner_d(WARN_NON_UNICODE,
                         "Code point 0x%04lX is not Unicode, all \\p{} matches fail; all \\P{} matches succeed",
                         static_cast<unsigned long>(Vesk_utf8n_to_uvuni(text, shared + 1, nullptr, DECODE_ALLOW_ANY)));
    }
    return entry;
}

SV* Vesk__swash_to_invlist(SV* reference) {
    Swash swash(reference);
    // A range has two ends in an inversion list, so twice the number of lines is a fair first
    // size.
    SV* list = Vesk__new_invlist(2 * std::ranges::count(swash.text("LIST"), '\n'));
    // The list is assigned again because adding a range may hand back a different one.
    for_each_range(swash, [&](const Range& range) { list = Vesk__add_range_to_invlist(list, range.min, range.max); });
    if (swash.is_inverted()) Vesk__invlist_invert_prop(list);

    for_each_extra(swash, [&](char operation, SV* part) {
        Swash extra(part);
        if (swash.bits() != 1 || extra.bits() != 1) {
            Vesk_croak("panic: _swash_to_invlist only operates on boolean properties, bits=%lu, otherbits=%lu",
                       swash.bits(), extra.bits());
        }
        // An existing list is retained and a new one is already counted, so the release below is
        // right in both cases.
        SV* other = extra.invlist() ? retain(extra.invlist()) : Vesk__swash_to_invlist(part);
        if (operation == '+' || operation == '!') {
            // Passing the address of list replaces it with the result. Extras are applied in order
            // to what the lines before them left.
            Vesk__invlist_union_maybe_complement_2nd(list, other, operation == '!', &list);
        } else {
            Vesk__invlist_intersection_maybe_complement_2nd(list, other, operation == '-', &list);
        }
        release(other);
    });
    // The caller owns the list; Vesk__core_swash_init hands it straight to the hash.
    return list;
}

static AV* array_under(HV* hash, std::string_view key) {
    if (!hash->exists(key)) store_or_panic(hash, key, new_array());
    return hash->fetch(key)->as<AV>();
}

// Lists a code point under the UTF-8 of another.
static void note_equivalent(HV* closures, UV under, UV code) {
    char key[UTF8_MAX_BYTES];
    // The key is the encoded character without a NUL; utf8_put returns its end.
    AV* members = array_under(closures, {key, utf8_put(key, under)});
    // The same pair can come from SPECIALS and from several lines, so duplicates are left out.
    if (std::ranges::none_of(members->elements(), [&](SV* member) { return member->uv() == code; })) {
        Vesk_av_push(members, Vesk_newSVuv(code));
    }
}

// Characters that map to the same several characters are equivalent to one another.
static void invert_specials(HV* closures, HV* specials) {
    // Groups the code points by the string they map to. In full case folding, U+00DF and U+1E9E
    // both become "ss", so they share a group.
    HV* sources = mortal(new_hash());
    char* key;
    I32 key_length;
    Vesk_hv_iterinit(specials);
    while (SV* mapped = Vesk_hv_iternextsv(specials, &key, &key_length)) {
        if (!mapped->has(SvFlag::POK)) {
            Vesk_croak("panic: value returned from hv_iternextsv() unexpectedly is not a string, flags=%lu",
                       static_cast<unsigned long>(mapped->FLAGS));
        }
        UV code = Vesk_utf8_to_uvchr_buf(as_bytes(key), as_bytes(key) + key_length, nullptr);
        Vesk_av_push(array_under(sources, mapped->pv_view()), Vesk_newSVuv(code));
    }

    Vesk_hv_iterinit(sources);
    while (SV* group = Vesk_hv_iternextsv(sources, &key, &key_length)) {
        std::span<SV*> members = group->as<AV>()->elements();
        // A character that is alone with its mapping has no equivalents to list.
        if (members.size() < 2) continue;
        for (SV* member : members) {
            // Includes each member under itself, as the simple mappings below do.
            for (SV* other : members) note_equivalent(closures, member->uv(), other->uv());
        }
    }
}

HV* Vesk__swash_inversion_hash(SV* reference) {
    Swash swash(reference);
    if (!is_mapping_width(swash.bits()))
        Vesk_croak("panic: swash_inversion_hash doesn't expect bits %lu", swash.bits());

    HV* closures = new_hash();
    std::string_view specials_name = swash.text("SPECIALS");
    // The field holds the name of a hash, which is looked up but not created.
    HV* specials = specials_name.empty() ? nullptr : Vesk_get_hv(specials_name.data(), LOOKUP_EXISTING);
    if (specials) invert_specials(closures, specials);

    UV none = swash.none();
    for_each_range(swash, [&](const Range& range) {
        // Counted in U64, because a UV could wrap at a max of UV_MAX and the loop would not end.
        for (U64 code = range.min; code <= range.max; code++) {
            UV value = value_at(range, static_cast<UV>(code), none);
            // The target is listed under itself before its source: for 0x41 mapping to 0x61, the
            // entry for "a" holds 0x61 and 0x41.
            note_equivalent(closures, value, value);
            note_equivalent(closures, value, static_cast<UV>(code));
        }
    });
    return closures;
}

// Does not load anything; null means that the package or its constructor is not there yet.
static GV* find_constructor(const char* package) {
    HV* stash = find_stash(package);
    return stash ? Vesk_gv_fetchmeth_pvn(stash, CONSTRUCTOR.data(), CONSTRUCTOR.size(), -1, 0) : nullptr;
}

// Runs in the middle of a token or a match, which must find everything as they left it. The result is counted.
static SV* call_constructor(const char* package, const char* name, SV* list, I32 bits, I32 none) {
    Vesk_push_stackinfo(StackinfoType::magic);
    enter_scope_with_temporaries();
    Vesk_save_hints();
    Vesk_save_re_context();
    // Errors counted so far in the text being parsed are hidden while the module is loaded and
    // run, and return with the scope.
    if (parser_has_errors()) set_for_scope(VK_parser->error_count, 0);
    if (VK_curcop == &VK_compiling) set_for_scope(VK_compiling.stash, VK_curstash);  // whose properties are meant
    // Running the constructor may overwrite the error variable, so a copy is put back after the
    // call.
    SV* old_error = Vesk_sv_mortalcopy(Vesk_errsv());

    GV* constructor = find_constructor(package);
    if (!constructor) {
        enter_scope();
        // Taint is switched off for the loading alone, which is why it has an inner scope.
        set_for_scope(VK_tainted, false);
        Vesk_load_module(LOAD_MODULE_NO_IMPORT, new_string(package), nullptr);
        leave_scope();
    }

    Stack stack;
    stack.mark();
    for (SV* argument :
         {mortal_string(package), mortal_string(name), list, mortal_integer(bits), mortal_integer(none)}) {
        stack.push(argument);
    }
    stack.store();
    if (constructor) {
        // A constructor found beforehand is called directly. After loading, it is found by name as
        // a method of the package, the first argument.
        Vesk_call_sv(constructor->cv(), CALL_SCALAR);
    } else {
        Vesk_call_method(CONSTRUCTOR.data(), CALL_SCALAR);
    }
    // Copied before the scope is left, since the value on the stack may be freed with the
    // temporaries.
    SV* result = Vesk_newSVsv(*VK_stack_sp--);
    if (!Vesk_errsv()->is_readonly()) Vesk_errsv()->assign(old_error);
    leave_scope_with_temporaries();
    Vesk_pop_stackinfo();
    return result;
}

// A new swash with more members. The module may hand the old one out again, so that stays as it is.
static SV* widened_swash(const Swash& swash, SV* members, bool user_defined) {
    SV* joined = nullptr;
    // joined starts out null, so the union makes a new list and the old swash's list is not the
    // one written to.
    Vesk__invlist_union_maybe_complement_2nd(swash.invlist(), members, false, &joined);
    HV* hash = new_hash();
    store_or_panic(hash, "INVLIST", joined);
    if (user_defined || swash.field("USER_DEFINED")->truth()) store_or_panic(hash, "USER_DEFINED", Vesk_newSVuv(1));
    // The reference takes over the only count of the hash.
    return Vesk_newRV_noinc(hash);
}

// The result is a counted reference to a swash. It is undef if there is neither a name, a list nor
// an inversion list to go by, and null if return_if_undefined is set and the constructor answered
// with a string.
SV* Vesk__core_swash_init(const char* package, const char* name, SV* list, I32 bits, I32 none, bool return_if_undefined,
                          SV* invlist, bool user_defined) {
    // The list is compared by address: the shared undef means that none was given.
    bool is_described = list != &VK_sv_undef || *name;
    if (!is_described && !invlist) return &VK_sv_undef;

    SV* result =
        mortal(is_described ? call_constructor(package, name, list, bits, none) : Vesk_newRV_noinc(new_hash()));
    if (return_if_undefined && result->has(SvFlag::POK)) return nullptr;
    Swash swash(result);
    VK_last_swash_hv = nullptr;  // the new hash may lie where the last one did
    result->clear_flags(SvFlag::TEMP);
    // Mappings have no inversion list, so invlist and user_defined have no effect on them.
    if (bits != 1) return retain(result);

    // Done once and kept in the hash, so that later swatches come from the list and the text need
    // not be parsed again.
    if (!swash.invlist()) store_or_panic(swash.hash, "INVLIST", Vesk__swash_to_invlist(result));
    return invlist ? widened_swash(swash, invlist, user_defined) : retain(result);
}

SV* Vesk_swash_init(const char* package, const char* name, SV* list, I32 bits, I32 none) {
    return Vesk__core_swash_init(package, name, list, bits, none, false, nullptr, false);
}

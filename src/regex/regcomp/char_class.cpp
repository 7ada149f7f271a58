// Bracketed classes and \p{...}. Whatever a class says about a character below 256 is in its bitmap, with three
// exceptions that are left to the match: the locale's classes, the members from 128 that only a UTF-8 subject has under
// /d, and properties that were not yet defined. Above 255 there is an inversion list, and text that names properties.
#include "regex/inversion_list.h"
#include "regex/regcomp/compiler.h"

// Both tables stay null until load_fold_tables() first needs them, and are then shared by later
// compilations.
SV* VK_utf8_foldable;
HV* VK_utf8_foldclosures;

namespace {

constexpr UV MICRO_SIGN = 0xB5;
constexpr UV CAPITAL_A_WITH_RING = 0xC5;
constexpr UV SMALL_A_WITH_RING = 0xE5;
constexpr UV SMALL_Y_WITH_DIAERESIS = 0xFF;
constexpr UV CAPITAL_Y_WITH_DIAERESIS = 0x178;
constexpr UV LONG_S = 0x17F;
constexpr UV CAPITAL_MU = 0x39C;
constexpr UV SMALL_MU = 0x3BC;
constexpr UV CAPITAL_SHARP_S = 0x1E9E;
constexpr UV KELVIN_SIGN = 0x212A;
constexpr UV ANGSTROM_SIGN = 0x212B;

// A null property means that the members are complete. A row without a POSIX name can be reached
// only through an escape.
struct NamedClassInfo {
    std::string_view posix_name;
    SV** members;  // all of them, or only those in Latin-1 when there is a property for the rest
    SV** ascii_members;
    const char* property;
};

// In the order of NamedClass.
constexpr NamedClassInfo named_classes[] = {
    {"word", &VK_L1PosixWord, &VK_PosixWord, "XPosixWord"},
    {{}, &VK_XVeskSpace, &VK_VeskSpace, nullptr},
    {"digit", &VK_PosixDigit, &VK_PosixDigit, "XPosixDigit"},
    {"alnum", &VK_L1PosixAlnum, &VK_PosixAlnum, "XPosixAlnum"},
    {"alpha", &VK_L1PosixAlpha, &VK_PosixAlpha, "XPosixAlpha"},
    {"ascii", &VK_ASCII, &VK_ASCII, nullptr},
    {"cntrl", &VK_XPosixCntrl, &VK_PosixCntrl, nullptr},
    {"graph", &VK_L1PosixGraph, &VK_PosixGraph, "XPosixGraph"},
    {"lower", &VK_L1PosixLower, &VK_PosixLower, "XPosixLower"},
    {"print", &VK_L1PosixPrint, &VK_PosixPrint, "XPosixPrint"},
    {"punct", &VK_L1PosixPunct, &VK_PosixPunct, "XPosixPunct"},
    {"upper", &VK_L1PosixUpper, &VK_PosixUpper, "XPosixUpper"},
    {"xdigit", &VK_XPosixXDigit, &VK_PosixXDigit, nullptr},
    {"space", &VK_XPosixSpace, &VK_PosixSpace, nullptr},
    {"blank", &VK_XPosixBlank, &VK_PosixBlank, nullptr},
    {{}, &VK_VertSpace, &VK_VertSpace, nullptr},
    {{}, &VK_XPosixBlank, &VK_XPosixBlank, nullptr},
};
constexpr NamedClassInfo either_case = {{}, &VK_L1Cased, &VK_PosixAlpha, "Cased"};  // lower and upper under /i

// An inversion list that is replaced as it grows, and that a die does not leak.
struct CodePoints {
    SV* holder = nullptr;  // a mortal reference to it

    // There may be no list yet, or one that was created and stayed without elements; callers need
    // not tell them apart.
    bool empty() const { return !holder || invlist_elements(holder->rv()).empty(); }
    bool contains(UV code) const { return holder && invlist_contains(holder->rv(), code); }
    // The list is made on first use. What is returned is the slot inside the reference, so that an
    // operation that yields a new list can store it there and the holder goes on owning the
    // current one.
    SV*& list() {
        if (!holder) holder = mortal(Vesk_newRV_noinc(Vesk__new_invlist(-1)));
        return holder->rv();
    }
    void add(UV first, UV last) {
        if (first != last || !contains(first)) list() = Vesk__add_range_to_invlist(list(), first, last);
    }
    void unite(SV* other, bool complement) {
        Vesk__invlist_union_maybe_complement_2nd(list(), other, complement, &list());
    }
    void intersect(SV* other, bool complement) {
        Vesk__invlist_intersection_maybe_complement_2nd(list(), other, complement, &list());
    }
};

// The members of a class, gathered in the emitting pass.
struct ClassBuilder {
    // What becomes of a set's members below 256.
    enum class Latin1 { always, high_only_in_utf8, left_to_locale };

    PatternCompiler& compiler;
    // Must be set before the first item is added, since S_class_add_alternate() asks for it.
    bool inverted = false;
    U8 flags = 0;
    ByteSet bitmap = {};
    U32 class_word = 0;
    // Mostly characters above 255, but under /d also those from 128 to 255 that match only in a
    // UTF-8 subject.
    CodePoints outside = {};
    CodePoints to_fold = {};  // the characters above 255 that were written out, under /i
    SV* text = nullptr;
    AV* alternates = nullptr;
    bool user_defined = false;

    Charset charset() const { return compiler.charset(); }
    bool folds() const { return compiler.has(PatternFlag::FOLD); }

    void add_range(UV first, UV last);
    void S_class_add_folded(U8 code);
    void add_wide_partners(U8 code);
    bool S_class_add_alternate(std::string_view fold);
    void add_set(SV* set, bool complement, Latin1 latin1, bool whole);
    void add_named(NamedClass which, bool complement);
    void add_property(std::string_view name, bool complement);
    void add_property_line(const char* name, bool complement);
    void add_multi_char_fold(UV code, const FoldedChar& fold);
    void add_fold_closure(UV code, std::string_view fold);
    void close_under_folding();
    void invert();
    re_node* emit_as_literal();
    U32 add_data_slot();
    PatternPiece emit();
};

// An item of a class is a character, which can bound a range, or a set, which is added at once.
struct ClassItem {
    enum { character, set, nothing } kind;
    UV code = 0;
};

struct ClassParser {
    PatternCompiler& compiler;
    ClassBuilder builder{compiler};

    void S_check_posix_syntax();
    bool S_parse_posix_class();
    void parse_property();
    ClassItem parse_named_char();
    ClassItem named(NamedClass which, char letter);
    ClassItem parse_escape();
    ClassItem parse_item();
    void warn_false_range(const char* range);
    void parse_item_or_range();
};

}  // namespace

void ClassBuilder::add_range(UV first, UV last) {
    // Noted before the test for the pass, so that the sizing pass learns of it too.
    if (!is_latin1(last)) compiler.unicode_rules = true;
    if (!compiler.emitting()) return;
    // The range is split at 256: 0xF0 to 0x120 puts 0xF0 to 0xFF in the bitmap and 0x100 to 0x120
    // in the list. Low characters are folded here at once, high ones are kept in to_fold until
    // emit().
    for (UV code = first; code <= std::min<UV>(last, 255); code++) {
        bitmap.add(code);
        if (folds()) S_class_add_folded(code);
    }
    if (is_latin1(last)) return;
    outside.add(std::max<UV>(first, 256), last);
    if (folds()) to_fold.add(std::max<UV>(first, 256), last);
}

void ClassBuilder::S_class_add_folded(U8 code) {
    bool latin1_folds = charset() >= Charset::unicode;
    bitmap.add(latin1_folds ? VK_fold_latin1[code] : VK_fold[code]);
    // Under /d a fold beyond ASCII holds only for a UTF-8 subject, so the partner goes to the list
    // and not to the bitmap: 0xE0 is in the bitmap, 0xC0 in the list.
    if (charset() == Charset::depends && !is_ascii(code) && VK_fold_latin1[code] != code) {
        outside.add(VK_fold_latin1[code], VK_fold_latin1[code]);
    }
    // Under ascii_strict no ASCII character may pair with one outside ASCII, so k does not bring
    // in KELVIN SIGN.
    if (in_class(code, CharClass::WIDE_FOLD) && !(charset() == Charset::ascii_strict && is_ascii(code))) {
        add_wide_partners(code);
    }
}

void ClassBuilder::add_wide_partners(U8 code) {
    auto add = [this](UV partner) { outside.add(partner, partner); };
    switch (code) {
        case 'K':
        case 'k': return add(KELVIN_SIGN);
        case 'S':
        case 's': return add(LONG_S);
        // The micro sign folds to the Greek small mu, so both cases of that letter are its
        // partners.
        case MICRO_SIGN: add(CAPITAL_MU); return add(SMALL_MU);
        case CAPITAL_A_WITH_RING:
        case SMALL_A_WITH_RING: return add(ANGSTROM_SIGN);
        case SMALL_Y_WITH_DIAERESIS: return add(CAPITAL_Y_WITH_DIAERESIS);
        case SHARP_S:
            add(CAPITAL_SHARP_S);
            // The order of the tests counts: "ss" is ASCII and so never offered under
            // ascii_strict, and BYTES_TOO is set only when the alternate was really accepted.
            if (charset() != Charset::ascii_strict && S_class_add_alternate("ss") && charset() >= Charset::unicode) {
                flags |= ClassFlag::BYTES_TOO;
            }
            return;
        default:
            // These take part only in the folds of single characters to several.
            if (strchr("afhijlntwy", to_lower(code))) return;
            compiler.warn_deprecated(
                "Vesk folding rules are not up-to-date for 0x%x; please use the veskbug utility to report;", code);
    }
}

// Refused where the class must match exactly one character.
bool ClassBuilder::S_class_add_alternate(std::string_view fold) {
    if (inverted || compiler.lookbehind_depth > 0) return false;
    if (!alternates) alternates = mortal(new_array());
    // A single entry makes emit() choose ANYOFV and drop the ONECHAR promise, because the class
    // can then match more than one character.
    Vesk_av_push(alternates, new_string(fold, true));
    return true;
}

// Unless the set is `whole`, it says nothing about the characters above 255.
void ClassBuilder::add_set(SV* set, bool complement, Latin1 latin1, bool whole) {
    if (latin1 != Latin1::left_to_locale) {
        ByteSet members = {};
        Vesk__invlist_populate_swatch(set, 0, 256, members.bits);
        if (complement) members.invert();
        // For high_only_in_utf8 just the first half is copied, the bits for 0 to 127; the members
        // from 128 on go into the list below. Bits are combined with OR to keep what earlier items
        // have set.
        size_t bitmap_bytes = latin1 == Latin1::always ? sizeof members : sizeof members / 2;
        for (size_t i = 0; i < bitmap_bytes; i++) bitmap.bits[i] |= members.bits[i];
    }

    CodePoints rest;
    // Starting from the range that the bitmap leaves open keeps a complement from spilling into
    // the part already decided. For \D under /d this is 128 and up, cut back to 128 to 255 because
    // the set is not whole, and the digits take nothing from it.
    rest.add(latin1 == Latin1::high_only_in_utf8 ? 128 : 256, UV_MAX);
    if (!whole) rest.intersect(VK_Latin1, false);
    rest.intersect(set, complement);
    outside.unite(rest.list(), false);
}

void ClassBuilder::add_named(NamedClass which, bool complement) {
    // Nothing is gathered while sizing, as emit() then reserves room for the largest node.
    if (!compiler.emitting()) return;
    bool is_cased = folds() && (which == NamedClass::lower || which == NamedClass::upper);
    const NamedClassInfo& info = is_cased ? either_case : named_classes[static_cast<U8>(which)];
    // Vertical and horizontal space mean the same under every charset. From ascii on, the other
    // classes hold ASCII members only, so their list is complete and a complement such as \W takes
    // in everything above 127.
    if (which >= NamedClass::vertical || charset() >= Charset::ascii) {
        return add_set(*info.ascii_members, complement, Latin1::always, true);
    }

    Latin1 latin1 = Latin1::always;
    if (charset() == Charset::locale) {
        latin1 = Latin1::left_to_locale;
        flags |= ClassFlag::CLASS_WORD;
        // Each class has two bits, plain and complemented: \d, third in the table, has bit 4 and
        // \D bit 5. The last class that gets here has number 14 and bits 28 and 29; vertical and
        // horizontal, which would not fit in 32 bits, have already returned.
        class_word |= 1u << (2 * static_cast<U8>(is_cased ? NamedClass::alpha : which) + complement);
    } else if (charset() == Charset::depends) {
        latin1 = Latin1::high_only_in_utf8;
        // In a subject that is not UTF-8, no byte from 128 up belongs to a class under /d, so each
        // belongs to its complement. \W thus matches the byte 0xE9 there, while in a UTF-8 subject
        // the list decides, and leaves it out as a letter.
        if (complement) flags |= ClassFlag::ALL_HIGH_BYTES;
    }
    add_set(*info.members, complement, latin1, !info.property);
    // The list covered only Latin-1, and this line speaks for the characters above 255.
    if (info.property) add_property_line(info.property, complement);
}

void ClassBuilder::add_property_line(const char* name, bool complement) {
    if (!text) text = mortal_string("# comment\n");
    // One line for each property, with + for its members and ! for all others: \W adds
    // "!utf8::XPosixWord".
    Vesk_sv_catpvf(text, "%cutf8::%s\n", complement ? '!' : '+', name);
}

// A property that is unknown now may be defined by the time the class is first tested.
void ClassBuilder::add_property(std::string_view name, bool complement) {
    compiler.unicode_rules = true;
    if (!compiler.emitting()) return;
    // Under /i the name is wrapped to ask for the caseless form, so that Lower is looked up as
    // __Lower_i.
    SV* lookup =
        mortal(Vesk_newSVpvf("%s%.*s%s\n", folds() ? "__" : "", int(name.size()), name.data(), folds() ? "_i" : ""));
    SV* swash = mortal(Vesk__core_swash_init("utf8", lookup->pv(), &VK_sv_undef, 1, 0, true, nullptr, false));
    HV* property = swash && swash->is_reference_to(SvType::PVHV) ? swash->rv()->as<HV>() : nullptr;
    if (SV* members = property ? property->fetch("INVLIST") : nullptr) {
        SV* is_user_defined = property->fetch("USER_DEFINED");
        // One user-defined property marks the whole class, and later ones cannot clear the mark.
        user_defined |= is_user_defined && is_user_defined->truth();
        add_set(members, complement, Latin1::always, true);
    } else {
        add_property_line(lookup->pv(), complement);
        // Nothing of this property is in the bitmap, so characters below 256 must be looked up as
        // well.
        flags |= ClassFlag::BYTES_TOO;
        user_defined = true;
        compiler.seen |= Seen::EVAL;  // its sub will run in mid-match
    }
}

static void load_fold_tables() {
    if (!VK_utf8_foldable) {
        VK_utf8_foldable = Vesk__swash_to_invlist(mortal(Vesk_swash_init("utf8", "Cased", &VK_sv_undef, 1, 0)));
    }
    if (VK_utf8_foldclosures) return;
    // With no cased characters known, an empty hash is stored so that the closures are not sought
    // again.
    if (invlist_elements(VK_utf8_foldable).empty()) {
        VK_utf8_foldclosures = new_hash();
        return;
    }
    // Made only for its effect: folding a character above 255 brings in VK_utf8_tofold, which the
    // next line reads.
    FoldedChar loads_the_mapping(KELVIN_SIGN);
    VK_utf8_foldclosures = Vesk__swash_inversion_hash(VK_utf8_tofold);
}

void ClassBuilder::add_multi_char_fold(UV code, const FoldedChar& fold) {
    bool crosses =
        charset() == Charset::locale ? fold.has_latin1() : charset() == Charset::ascii_strict && fold.has_ascii();
    // A fold that crosses the charset's border is left out: U+FB01 folds to "fi", which is ASCII
    // and so not allowed under ascii_strict. BYTES_TOO is needed only if the fold has characters
    // that a subject without UTF-8 can hold.
    if (!crosses && S_class_add_alternate(fold.text()) && fold.has_latin1()) flags |= ClassFlag::BYTES_TOO;
    if (code == CAPITAL_SHARP_S && charset() != Charset::locale) add_range(SHARP_S, SHARP_S);
}

// Adds all that have the same fold as a character above 255.
void ClassBuilder::add_fold_closure(UV code, std::string_view fold) {
    SV* closure = VK_utf8_foldclosures->fetch(fold);
    // No closure means that no other character shares the fold.
    if (!closure) return;
    for (SV* element : closure->as<AV>()->elements()) {
        if (!element || !element->is_defined()) Vesk_croak("panic: invalid VK_utf8_foldclosures structure");
        UV partner = element->unsigned_integer();
        if (!is_latin1(partner)) {
            if (partner != code) outside.add(partner, partner);
        } else if (charset() != Charset::locale && !(charset() == Charset::ascii_strict && is_ascii(partner))) {
            // A Latin-1 partner goes through add_range(), which sets its bit and adds its own
            // partners: KELVIN SIGN brings in k and K. Under locale or ascii_strict the test above
            // holds such partners back.
            add_range(partner, partner);
        }
    }
}

void ClassBuilder::close_under_folding() {
    load_fold_tables();
    // Characters without case have nothing to add. Dropping them first spares the loop below a
    // fold for every character of a wide range.
    to_fold.intersect(VK_utf8_foldable, false);
    // The partners found go to the bitmap and to outside, never to to_fold, so the list is not
    // changed while it is walked.
    for_each_range(to_fold.list(), [this](UV first, UV last) {
        for (UV code = first; code <= std::min(last, UNICODE_MAX); code++) {
            FoldedChar fold(code);
            if (fold.is_single()) {
                add_fold_closure(code, fold.text());
            } else {
                add_multi_char_fold(code, fold);
                // The full fold is several characters long, so a second fold, made with false,
                // supplies the key for the single characters that are partners.
                add_fold_closure(code, FoldedChar(code, false).text());
            }
        }
    });
}

// A class whose members are all known can be replaced by its complement; any other is inverted at each test.
void ClassBuilder::invert() {
    // A list that starts below 256 holds members that only a UTF-8 subject has. Under /di, [^\xE0]
    // has 0xC0 there: whether it is excluded depends on the subject, so no fixed complement would
    // be right.
    bool depends_on_subject = !outside.empty() && is_latin1(invlist_elements(outside.list()).front());
    if (flags || text || depends_on_subject) {
        flags |= ClassFlag::INVERT;
        return;
    }
    bitmap.invert();
    if (outside.empty()) {
        // For [^a] the bitmap now has all but 0x61, and this flag stands for everything above 255
        // without a list.
        flags |= ClassFlag::ABOVE_LATIN1;
    } else {
        Vesk__invlist_invert(outside.list());
        // The complement of a list above 255 also contains 0 to 255, which the bitmap has already
        // settled; that part is cut off.
        outside.intersect(VK_AboveLatin1, false);
    }
}

// One character, or the two cases of a letter that has no other partner; null for any other class.
re_node* ClassBuilder::emit_as_literal() {
    if (text || !outside.empty() || flags & ~(ClassFlag::LOCALE | ClassFlag::FOLD)) return nullptr;
    U32 count = 0;
    U8 member = 0;
    for (U32 code = 0; code < 256; code++) {
        if (!bitmap.has(code)) continue;
        member = code;
        if (++count > 2) return nullptr;
    }

    Node type = flags & ClassFlag::FOLD ? Node::EXACTFL : Node::EXACT;
    if (count != 1) {
        U8 partner = VK_fold_latin1[member];
        // Two members pass only if each is the other's fold: [Aa] does, [ab] does not. [Kk] is
        // refused because a folding node would match KELVIN SIGN too. An empty class ends here as
        // well, since member is still 0, its own fold.
        if (partner == member || !bitmap.has(partner) || flags || in_class(member, CharClass::WIDE_FOLD))
            return nullptr;
        // Folding nodes get the lower case. A pair beyond ASCII stays EXACTFU even under /d,
        // because both cases are in the bitmap and match in any subject.
        member = VK_latin1_lc[member];
        type = Node::EXACTFU;
        if (is_ascii(member) && charset() == Charset::depends) type = Node::EXACTF;
        if (is_ascii(member) && charset() == Charset::ascii_strict) type = Node::EXACTFA;
    }
    // Two bytes are enough, as no character below 256 takes more in UTF-8: 0xE0 becomes 0xC3 0xA0.
    U8 bytes[2] = {member};
    return compiler.emit_literal(type, bytes, compiler.utf8 ? utf8_put(bytes, member) - bytes : 1);
}

U32 ClassBuilder::add_data_slot() {
    // Without a slot, the bitmap and the flags say all there is to say about the class.
    if (outside.empty() && !text && !alternates) return NO_SLOT;
    AV* data = new_array();
    Vesk_av_store(data, CLASS_USER_DEFINED, Vesk_newSVuv(user_defined));
    // The builder's values are mortal and will be freed, so the array takes a count of its own on
    // each.
    if (text) Vesk_av_store(data, CLASS_TEXT, retain(text));
    if (alternates) Vesk_av_store(data, CLASS_ALTERNATES, retain(alternates));
    if (!outside.empty()) Vesk_av_store(data, CLASS_INVLIST, retain(outside.list()));
    return S_add_data_slots(*compiler.program, SlotType::class_data, Vesk_newRV_noinc(data));
}

PatternPiece ClassBuilder::emit() {
    // Sizing must allow for the worst: a class word, and under /i a class that only a general loop can repeat.
    if (!compiler.emitting()) {
        return {compiler.reserve(Node::ANYOF, re_node::CLASS_WORDS + 1),
                PatternPiece::WIDTH | (folds() ? 0u : PatternPiece::ONECHAR)};
    }

    // The order from here on is fixed. Folding comes before inversion, or under /i [^\x{212A}]
    // would gain k instead of refusing it; the flags come before it too, since invert() leaves a
    // class with flags to be inverted at each test.
    if (!to_fold.empty()) close_under_folding();
    if (charset() == Charset::locale) flags |= ClassFlag::LOCALE;
    if (alternates || (folds() && charset() == Charset::locale)) flags |= ClassFlag::FOLD;
    if (inverted) invert();

    re_node* node = emit_as_literal();
    if (!node) {
        bool has_class_word = flags & ClassFlag::CLASS_WORD;
        node = compiler.reserve(alternates ? Node::ANYOFV : Node::ANYOF, re_node::CLASS_WORDS + has_class_word);
        node->flags = flags;
        node->arg() = add_data_slot();
        node->bitmap() = bitmap;
        node->class_word() = class_word;
    }
    return {node, PatternPiece::WIDTH | (alternates ? 0u : PatternPiece::ONECHAR)};
}

static bool is_posix_delimiter(char c) { return c == ':' || c == '=' || c == '.'; }

// Catches [:alpha:] where [[:alpha:]] was meant.
void ClassParser::S_check_posix_syntax() {
    const char* inside = compiler.cursor;
    char delimiter = *inside;
    if (!is_posix_delimiter(delimiter)) return;
    const char* closing = inside + 1;
    while (is_word(*closing)) closing++;
    if (closing[0] != delimiter || closing[1] != ']') return;

    // The cursor is moved past the construct for the messages and put back afterwards, because
    // with colons this is only a warning and the text is still parsed as an ordinary class.
    compiler.cursor = closing + 2;
    compiler.warn("POSIX syntax [%c %c] belongs inside character classes", delimiter, delimiter);
    if (delimiter != ':') compiler.fail("POSIX syntax [%c %c] is reserved for future extensions", delimiter, delimiter);
    compiler.cursor = inside;
}

// At a bracket inside a class. False when it is an ordinary character.
bool ClassParser::S_parse_posix_class() {
    char delimiter = compiler.cursor[1];
    if (!is_posix_delimiter(delimiter)) return false;
    const char* first = compiler.cursor + 2;
    const char* closing = std::find(first, compiler.end, delimiter);
    if (closing == compiler.end || closing[1] != ']') return false;

    compiler.cursor = closing + 2;
    if (delimiter != ':') compiler.fail("POSIX syntax [%c %c] is reserved for future extensions", delimiter, delimiter);
    bool complement = *first == '^';
    std::string_view name(first + complement, closing);
    // An empty name would find a row that has no POSIX name, so it is refused separately. In
    // [:^alpha:] the caret is already cut off here.
    auto found = std::ranges::find(named_classes, name, &NamedClassInfo::posix_name);
    if (name.empty() || found == std::end(named_classes))
        compiler.fail("POSIX class [:%.*s:] unknown", int(closing - first), first);
    // The row's place in the table is the value of NamedClass, so the table and the enum must keep
    // the same order.
    builder.add_named(static_cast<NamedClass>(found - named_classes), complement);
    return true;
}

static std::string_view without_space(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// At the p or P.
void ClassParser::parse_property() {
    // A reference, so that each step moves the compiler itself.
    const char*& cursor = compiler.cursor;
    char letter = *cursor++;
    std::string_view name;
    if (compiler.take('{')) {
        const char* closing = compiler.find('}');
        if (!closing) compiler.fail("Missing right brace on \\%c{}", letter);
        name = without_space({cursor, closing});
        cursor = closing + 1;
    } else if (!compiler.at_end()) {
        const char* first = cursor;
        compiler.take_char();
        name = {first, cursor};
    }
    bool negated = name.starts_with('^');
    name = without_space(name.substr(negated));
    if (name.empty()) compiler.fail("Empty \\%c{}", letter);
    // Two negations cancel out: \P{^Lower} is the same as \p{Lower}.
    builder.add_property(name, (letter == 'P') != negated);
}

// At the N.
ClassItem ClassParser::parse_named_char() {
    compiler.cursor++;
    const char* closing = compiler.open_named_char();
    if (!closing) compiler.fail("\\N in a character class must be a named character: \\N{...}");
    ClassItem item{ClassItem::nothing};
    if (compiler.cursor != closing) item = {ClassItem::character, compiler.take_named_code_point(closing)};
    // Moves past the closing brace and compares the old position with it: anything left between
    // them is further characters, which a class cannot use. For an empty name the two are equal.
    bool more_follow = std::exchange(compiler.cursor, closing + 1) != closing;

    if (compiler.first_pass()) {
        if (item.kind == ClassItem::nothing) compiler.warn("Ignoring zero length \\N{} in character class");
        if (more_follow) compiler.warn("Using just the first character returned by \\N{} in character class");
    }
    return item;
}

ClassItem ClassParser::named(NamedClass which, char letter) {
    compiler.cursor++;
    builder.add_named(which, is_upper(letter));
    return {ClassItem::set};
}

// After the backslash.
ClassItem ClassParser::parse_escape() {
    char letter = *compiler.cursor;
    switch (to_lower(letter)) {
        case 'w': return named(NamedClass::word, letter);
        case 's': return named(NamedClass::space, letter);
        case 'd': return named(NamedClass::digit, letter);
        case 'h': return named(NamedClass::horizontal, letter);
        case 'v': return named(NamedClass::vertical, letter);
        case 'p': parse_property(); return {ClassItem::set};
    }
    // Tested apart from the switch, which ignores case: \n is a newline and is left to
    // parse_char_escape().
    if (letter == 'N') return parse_named_char();
    // Inside a class \b is a backspace, not a word boundary.
    if (compiler.take('b')) return {ClassItem::character, '\b'};
    if (std::optional<UV> code = compiler.parse_char_escape()) return {ClassItem::character, *code};

    UV code = compiler.take_char();
    if (is_alpha(code) && compiler.emitting())
        compiler.warn("Unrecognized escape \\%c in character class passed through", letter);
    return {ClassItem::character, code};
}

ClassItem ClassParser::parse_item() {
    if (compiler.at('[') && S_parse_posix_class()) return {ClassItem::set};
    // A backslash that ends the pattern has nothing to escape and is taken as a character.
    if (compiler.cursor + 1 < compiler.end && compiler.take('\\')) return parse_escape();
    return {ClassItem::character, compiler.take_char()};
}

void ClassParser::warn_false_range(const char* range) {
    int length = compiler.cursor - range;
    if (compiler.emitting()) compiler.warn("False [] range \"%*.*s\"", length, length, range);
}

void ClassParser::parse_item_or_range() {
    const char* range = compiler.cursor;
    ClassItem low = parse_item();
    if (low.kind == ClassItem::nothing) return;
    // A hyphen right before the closing bracket or at the end of the pattern makes no range. In
    // [a-] it stays unread here and becomes the next item.
    bool is_range = compiler.cursor + 1 < compiler.end && compiler.cursor[1] != ']' && compiler.take('-');
    if (low.kind == ClassItem::set) {
        if (!is_range) return;
        warn_false_range(range);
        // The set was added when it was parsed, so only the hyphen is missing. In [\w-z] the z is
        // then read as an item of its own.
        return builder.add_range('-', '-');
    }

    ClassItem high = is_range ? parse_item() : low;
    // In [a-\d] the digits are already in; the hyphen is added here, and high becomes low so that
    // the last line adds just the a. An empty \N{} as upper end goes the same way, but without
    // this warning.
    if (high.kind != ClassItem::character) {
        if (high.kind == ClassItem::set) warn_false_range(range);
        builder.add_range('-', '-');
        high = low;
    }
    if (low.code > high.code) {
        int length = compiler.cursor - range;
        compiler.fail("Invalid [] range \"%*.*s\"", length, length, range);
    }
    builder.add_range(low.code, high.code);
}

PatternPiece PatternCompiler::parse_class() {
    const char* opening = ++cursor;
    ClassParser parser{*this};
    parser.builder.inverted = take('^');
    costly += parser.builder.inverted;
    if (emitting()) parser.S_check_posix_syntax();

    // A closing bracket that comes first is an ordinary character.
    do {
        if (at_end()) {
            // Goes back so that the message points at the opening bracket and not at the end of
            // the pattern.
            cursor = opening;
            fail("Unmatched [");
        }
        parser.parse_item_or_range();
    } while (!at(']'));

    PatternPiece piece = parser.builder.emit();
    S_next_token();
    return piece;
}

PatternPiece PatternCompiler::parse_property_atom() {
    // Outside brackets, a property is compiled as a class with one item. Its cursor already stands
    // behind the name, so only ignorable text has to be skipped.
    ClassParser parser{*this};
    parser.parse_property();
    skip_ignorable();
    return parser.builder.emit();
}

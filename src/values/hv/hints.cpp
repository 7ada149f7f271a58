// The chains that hold the lexical hints and the labels of compiled statements.
#include "values/hv/table.h"

using Kind = refcounted_he::Kind;

// A label lives in the same chain as the hints, under this key.
static constexpr std::string_view LABEL_KEY = ":";

// Brings a key to the form in which VK_strtab holds it, so that storing and fetching a hint arrive
// at the same key however the caller encoded it.
static Key hint_key(const char* text, STRLEN length, U32 hash, U32 flags) {
    Key key{{text, length}, flags & RHE_KEY_UTF8 ? KeyFlag::UTF8 : 0, hash};
    key.to_stored_form();
    // Only the UTF-8 bit may remain, because the link's flags byte packs it together with the
    // kind.
    key.flags &= KeyFlag::UTF8;
    return key;
}

// The order of the tests matters. A null value or the placeholder records a deletion, an integer
// without a string form stays an integer, and other defined values, such as 1.5, are kept as text.
static Kind kind_of(const SV* value) {
    if (!value || value == &VK_sv_placeholder) return Kind::DELETED;
    if (!value->has(SvFlag::POK) && value->has(SvFlag::IOK))
        return value->has(SvFlag::IsUV) ? Kind::UNSIGNED : Kind::SIGNED;
    return value->is_defined() ? Kind::STRING : Kind::UNDEF;
}

// Puts a link in front of parent and returns it with a count of one. The caller's reference to
// parent passes to the link: parent's count is not raised here, and Vesk_refcounted_he_free gives
// it up later.
refcounted_he* Vesk_refcounted_he_new_pvn(refcounted_he* parent, const char* text, STRLEN length, U32 hash, SV* value,
                                          U32 flags) {
    Kind kind = kind_of(value);
    std::string_view string = kind == Kind::STRING ? value->text() : "";
    if (kind == Kind::STRING && value->is_utf8()) kind = Kind::UTF8_STRING;
    Key key = hint_key(text, length, hash, flags);

    auto* link = static_cast<refcounted_he*>(Vesk_safesysmalloc(checked_add(sizeof(refcounted_he), string.size())));
    // The value field holds the integer itself for the two integer kinds and the string's length
    // for the rest, so "abc" stores 3 and a deletion stores 0.
    bool is_integer = kind == Kind::SIGNED || kind == Kind::UNSIGNED;
    *link = {parent, S_shared_key_get(key), is_integer ? value->uv() : string.size(), 1,
             static_cast<U8>(kind | key.flags)};
    *std::copy(string.begin(), string.end(), link->string()) = '\0';
    return link;
}

refcounted_he* Vesk_refcounted_he_new_pv(refcounted_he* parent, const char* key, U32 hash, SV* value, U32 flags) {
    return Vesk_refcounted_he_new_pvn(parent, key, strlen(key), hash, value, flags);
}

refcounted_he* Vesk_refcounted_he_new_sv(refcounted_he* parent, SV* key_sv, U32 hash, SV* value, U32 flags) {
    // The scalar itself says whether its key is UTF-8, so the caller may not pass that flag as
    // well.
    if (flags & RHE_KEY_UTF8) Vesk_croak("panic: refcounted_he_new_sv bad flags %lx", flags);
    Key key = Key::of(key_sv, hash);
    return Vesk_refcounted_he_new_pvn(parent, key.text.data(), key.text.size(), key.hash, value,
                                      key.is_utf8() ? flags | RHE_KEY_UTF8 : flags);
}

// A string is copied, because the value may outlive the link.
static SV* refcounted_he_value(const refcounted_he* link) {
    switch (link->kind()) {
        case Kind::UNDEF: return Vesk_newSV(0);
        case Kind::DELETED: return &VK_sv_placeholder;
        // An integer was stored through uv(), so -1 lies here as its unsigned bits, and only the
        // kind tells that it must come back signed.
        case Kind::SIGNED: return Vesk_newSViv(link->value);
        case Kind::UNSIGNED: return Vesk_newSVuv(link->value);
        case Kind::STRING:
        case Kind::UTF8_STRING: {
            SV* string = new_string({link->string(), link->value}, link->kind() == Kind::UTF8_STRING);
            string->set_flags(SvFlag::READONLY);
            return string;
        }
    }
    Vesk_croak("panic: refcounted_he_value bad flags %lx", link->flags);
}

// Searches from the newest link and stops at the first match, which hides older values of the same
// key. A deleted hint and one that was never set look alike: the placeholder, or null under
// RHE_EXISTS.
SV* Vesk_refcounted_he_fetch_pvn(const refcounted_he* link, const char* text, STRLEN length, U32 hash, U32 flags) {
    if (flags & ~(RHE_KEY_UTF8 | RHE_EXISTS)) Vesk_croak("panic: refcounted_he_fetch_pvn bad flags %lx", flags);
    Key key = hint_key(text, length, hash, flags);
    while (link && !key.matches(link->key)) link = link->next;
    if (flags & RHE_EXISTS) return link && link->kind() != Kind::DELETED ? &VK_sv_yes : nullptr;
    return link ? mortal(refcounted_he_value(link)) : &VK_sv_placeholder;
}

SV* Vesk_refcounted_he_fetch_pv(const refcounted_he* chain, const char* key, U32 hash, U32 flags) {
    return Vesk_refcounted_he_fetch_pvn(chain, key, strlen(key), hash, flags);
}

SV* Vesk_refcounted_he_fetch_sv(const refcounted_he* chain, SV* key_sv, U32 hash, U32 flags) {
    if (flags & RHE_KEY_UTF8) Vesk_croak("panic: refcounted_he_fetch_sv bad flags %lx", flags);
    Key key = Key::of(key_sv, hash);
    return Vesk_refcounted_he_fetch_pvn(chain, key.text.data(), key.text.size(), key.hash,
                                        key.is_utf8() ? flags | RHE_KEY_UTF8 : flags);
}

// Flattens a chain into a new hash. With the links, newest first, "a" deleted, "b" = 1 and "a" =
// 2, the result holds only "b".
HV* Vesk_refcounted_he_chain_2hv(const refcounted_he* chain, U32 flags) {
    if (flags) Vesk_croak("panic: refcounted_he_chain_2hv bad flags %lx", flags);
    HV* hints = new_hash();
    ensure_buckets(hints);
    for (const refcounted_he* link = chain; link; link = link->next) {
        // The newest link decides, even when it is a deletion.
        HE* known = chain_for(hints, link->key->hash);
        while (known && known->key != link->key) known = known->next;
        // A deletion met earlier already stands in the hash as a placeholder entry, so the older
        // value is skipped here too. Comparing key addresses suffices, as equal hint keys share
        // one record in VK_strtab.
        if (known) continue;
        HE* entry = S_hash_entry_alloc();
        entry->key = retain_key(link->key);
        entry->value = refcounted_he_value(link);
        link_entry(hints, entry);
        hints->fields().KEYS++;
    }
    // Called directly, because Vesk_hv_clear_placeholders goes by the hash's placeholder count,
    // which the loop above does not raise.
    S_hash_unlink_placeholders(hints);
    // Set only now, because unlinking the last entry clears this flag.
    hints->set_flags(HvFlag::HASKFLAGS);
    return hints;
}

refcounted_he* Vesk_refcounted_he_inc(refcounted_he* link) {
    if (link) link->refcount++;
    return link;
}

// Goes on to the parent only when a link's last reference is gone, and stops at the first link
// that is still held elsewhere.
void Vesk_refcounted_he_free(refcounted_he* link) {
    while (link && --link->refcount == 0) {
        Vesk_unshare_hek(link->key);
        // The next link is read before the memory that holds it is freed.
        Vesk_safesysfree(std::exchange(link, link->next));
    }
}

void Vesk_cop_store_label(COP* statement, const char* label, STRLEN length, U32 flags) {
    if (flags & ~SvFlag::UTF8) Vesk_croak("panic: cop_store_label illegal flag bits 0x%lx", flags);
    SV* text = mortal_string({label, length}, flags);
    // The statement's reference to its old chain passes to the new link, so nothing is released
    // here.
    statement->hints_hash =
        Vesk_refcounted_he_new_pvn(statement->hints_hash, LABEL_KEY.data(), LABEL_KEY.size(), 0, text, 0);
}

// Looks at the newest link alone, so the label is found only while no hint stands in front of it.
// The result points into that link and lasts no longer than it does.
const char* Vesk_cop_fetch_label(COP* statement, STRLEN* length, U32* flags) {
    const refcounted_he* link = statement->hints_hash;
    if (!link || link->key->text() != LABEL_KEY || !link->holds_string()) return nullptr;
    if (length) *length = link->value;
    if (flags) *flags = utf8_flag(link->kind() == Kind::UTF8_STRING);
    return link->string();
}

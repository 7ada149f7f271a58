// The dump of an array or a hash. Only the container's own storage is read: no tie is asked, and no iterator moves.
#include <algorithm>
#include <array>
#include <bit>

#include "engine/dump/dump.h"

void dump_array(const ValueDump& out, AV* av) {
    const AV::Body& array = av->fields();
    out.line("  ARRAY = 0x%lx", address(av->array()));
    if (av->array() == array.ALLOC) {
        out.more("\n");
    } else {
        out.more(" (offset=%ld)\n", av->array() - array.ALLOC);
        out.line("  ALLOC = 0x%lx\n", address(array.ALLOC));
    }
    out.line("  FILL = %ld\n", array.FILL);
    out.line("  MAX = %ld\n", array.MAX);
    const MAGIC* length = find_magic(av, MAGIC_ARYLEN_P);
    out.line("  ARYLEN = 0x%lx\n", address(length ? length->MG_OBJ : nullptr));

    SV* flags = mortal_string("");
    append_if(flags, av->has(AvFlag::REAL), ",REAL");
    append_if(flags, av->has(AvFlag::REIFY), ",REIFY");
    out.line("  FLAGS = (%s)\n", without_leading_separator(flags));

    for (I32 index = 0; out.may_descend() && index <= array.FILL && index < out.maxnest; index++) {
        out.deeper().line("Elt No. %ld\n", index);
        if (SV* element = av->array()[index]; element != &VK_sv_undef) out.inner(element);
    }
}

// The quality compares the work of finding every key with what a random spread would cost.
static void dump_chain_lengths(const Printer& out, const HV* hv) {
    constexpr I32 LONGEST = 199;
    std::array<I32, LONGEST + 1> chains{};
    for (const HE* entry : chains_of(hv)) {
        I32 length = 0;
        for (; entry; entry = entry->next) length++;
        chains[std::min(length, LONGEST)]++;
    }

    NV cost = 0;
    const char* separator = "  (";
    for (I32 length = 0; length <= LONGEST; length++) {
        if (!chains[length]) continue;
        out.more("%s", std::exchange(separator, ", "));
        out.more("%d%s:%d", length, length == LONGEST ? "+" : "", chains[length]);
        cost += static_cast<NV>(chains[length]) * length * length;
    }
    out.more(")\n");

    NV keys = hv->fields().KEYS;
    NV room = 2.0 * std::bit_floor(hv->fields().KEYS);
    out.line("  hash quality = %.1f%%", (keys + keys * (keys - 1) / room) / cost * 100);
}

static void dump_effective_names(const Printer& out, const HV* stash) {
    const hv_aux* names = stash->aux();
    I32 count = names->NAMECOUNT;
    if (count >= -2 && count <= 1) {
        if (const hek* name = stash->effective_name()) out.line("  ENAME = \"%s\"\n", name->bytes());
        return;
    }
    SV* list = mortal_string("");
    for (const hek* name : std::span(names->NAMES + (count < 0), names->NAMES + std::abs(count))) {
        if (name) {
            Vesk_sv_catpvf(list, ", \"%s\"", name->bytes());
        } else {
            list->append(", (null)");
        }
    }
    out.line("  ENAME = %s\n", list->pv() + std::string_view(", ").size());
}

static void dump_if_set(const ValueDump& out, const char* format, SV* value) {
    if (!value) return;
    out.line(format, address(value));
    out.inner(value);
}

static void dump_resolution_data(const ValueDump& out, const mro_meta& meta) {
    const mro_algorithm* algorithm = meta.MRO_WHICH;
    out.line("  MRO_WHICH = \"%.*s\" (0x%lx)\n", algorithm->length, algorithm->name, address(algorithm));
    out.line("  CACHE_GEN = 0x%lx\n", meta.CACHE_GEN);
    out.line("  PKG_GEN = 0x%lx\n", meta.PKG_GEN);
    dump_if_set(out, "  MRO_LINEAR_ALL = 0x%lx\n", meta.MRO_LINEAR_ALL);
    dump_if_set(out, "  MRO_LINEAR_CURRENT = 0x%lx\n", meta.MRO_LINEAR_CURRENT);
    dump_if_set(out, "  MRO_NEXTMETHOD = 0x%lx\n", meta.MRO_NEXTMETHOD);
    dump_if_set(out, "  ISA = 0x%lx\n", meta.ISA);
}

static void dump_auxiliary_data(const ValueDump& out, const HV* hv) {
    const hv_aux* aux = hv->aux();
    if (const hek* name = hv->name()) out.line("  NAME = \"%s\"\n", name->bytes());
    if (aux->NAMECOUNT) out.line("  NAMECOUNT = %ld\n", aux->NAMECOUNT);
    dump_effective_names(out, hv);
    dump_if_set(out, "  BACKREFS = 0x%lx\n", aux->BACKREFS);
    if (aux->mro) dump_resolution_data(out, *aux->mro);
}

static void dump_entry(const ValueDump& out, const HV* hv, const HE* entry) {
    const hek* key = entry->key;
    out.deeper().line("Elt %s ", displayed(key->text(), 0, out.pvlim));
    if (key->flags() & (KeyFlag::UTF8 | KeyFlag::DOWNGRADED)) {
        out.more("[UTF8 \"%s\"] ", displayed_characters(mortal(Vesk_newSVhek(key))->pv_view()));
    }
    if (hv->aux() && hv->aux()->EITER == entry) out.more("[CURRENT] ");
    if (key->flags() & KeyFlag::REHASH) out.more("[REHASH] ");
    out.more("HASH = 0x%lx\n", key->hash);
    out.inner(entry->value);
}

void dump_hash(const ValueDump& out, HV* hv) {
    const hv_aux* aux = hv->aux();
    out.line("  ARRAY = 0x%lx", address(hv->buckets()));
    if (hv->buckets() && hv->fields().KEYS) dump_chain_lengths(out, hv);
    out.more("\n");
    out.line("  KEYS = %ld\n", hv->key_count());
    out.line("  FILL = %ld\n", Vesk_hv_fill(hv));
    out.line("  MAX = %ld\n", hv->fields().MAX);
    out.line("  RITER = %ld\n", aux ? aux->RITER : -1);
    out.line("  EITER = 0x%lx\n", address(aux ? aux->EITER : nullptr));
    const MAGIC* table = find_magic(hv, MAGIC_SYMTAB);
    if (table && table->MG_OBJ) out.line("  PMROOT = 0x%lx\n", address(table->MG_OBJ));
    if (aux) dump_auxiliary_data(out, hv);

    I32 left = out.maxnest - out.nest;
    for (const HE* entry : chains_of(hv)) {
        for (; entry && left > 0; entry = entry->next, left--) dump_entry(out, hv, entry);
    }
}

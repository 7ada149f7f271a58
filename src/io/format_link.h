// A handle's links to the globs of its formats. The fields are not counted, so a magic record on the handle owns each
// glob: it may leave its stash while the handle still writes through it.
#pragma once

#include "vesk/vesk.h"

inline void link_format(IO* io, GV*& field, GV* format) {
    static const magic_vtable TOP_OWNER{}, BODY_OWNER{};
    const magic_vtable* kind = &field == &io->fields().TOP_GV ? &TOP_OWNER : &BODY_OWNER;
    MAGIC* owner = Vesk_mg_findext(io, MAGIC_EXT, kind);
    if (!owner) owner = Vesk_sv_magicext(io, nullptr, MAGIC_EXT, kind, nullptr, 0);
    owner->MG_FLAGS |= MgFlag::REFCOUNTED;
    field = format;
    replace_and_release(owner->MG_OBJ, retain<SV>(format));
}

// Constant tables and message texts that the whole interpreter shares, and that extensions see under the same names.
#pragma once

#include "vesk/base.h"

VESK_API const char VK_warn_uninit[];
VESK_API const char VK_warn_uninit_sv[];
VESK_API const char VK_warn_nosemi[];
VESK_API const char VK_warn_reserved[];  // the word
VESK_API const char VK_warn_nl[];        // the operation
VESK_API const char VK_no_wrongref[];
VESK_API const char VK_no_symref[];
VESK_API const char VK_no_symref_sv[];  // the value, "..." or "", what was wanted
VESK_API const char VK_no_usym[];       // what was wanted
VESK_API const char VK_no_aelem[];      // the index
VESK_API const char VK_no_helem_sv[];   // the key, as a value
VESK_API const char VK_no_modify[];
VESK_API const char VK_no_mem[];
VESK_API const char VK_no_security[];
VESK_API const char VK_no_sock_func[];
VESK_API const char VK_no_dir_func[];
VESK_API const char VK_no_func[];
VESK_API const char VK_no_myglob[];  // the declarator, the name
VESK_API const char VK_no_localize_ref[];
VESK_API const char VK_memory_wrap[];

VESK_API const char VK_Yes[];
VESK_API const char VK_No[];
VESK_API const char VK_hexdigit[];  // sixteen lower-case digits, then sixteen upper-case ones
VESK_API const char VK_uuemap[65];
VESK_API const U8 VK_uudmap[256];
VESK_API const U8 VK_bitcount[256];

VESK_API U8 VK_fold_locale[256];  // swaps the case of the letters of the current locale
VESK_API const U8 VK_freq[256];   // how common a byte is in text: the larger, the more

// For extensions: which value types have which slot.
VESK_API const bool VK_valid_types_IVX[16];
VESK_API const bool VK_valid_types_NVX[16];
VESK_API const bool VK_valid_types_PVX[16];
VESK_API const bool VK_valid_types_RV[16];
VESK_API const bool VK_valid_types_IV_set[16];
VESK_API const bool VK_valid_types_NV_set[16];
